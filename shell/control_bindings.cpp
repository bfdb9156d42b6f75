/*
 * Copies values between controls and settings through pairs of closures. Each bind adds one pair
 * and copies nothing yet; toControls and fromControls later run one half of every pair, in the
 * order of binding. The closures hold the control's pointer and a reference to the setting, so
 * neither may be replaced by another object afterwards.
 */
#include "control_bindings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <algorithm>

void ControlBindings::bind(QLineEdit* edit, std::string& text) {
    m_bindings.push_back({[edit, &text] { edit->setText(QString::fromStdString(text)); },
                          [edit, &text] { text = edit->text().toStdString(); }});
}

void ControlBindings::bind(QCheckBox* box, bool& checked) {
    m_bindings.push_back({[box, &checked] { box->setChecked(checked); },
                          [box, &checked] { checked = box->isChecked(); }});
}

// A spin box clamps to its range: with a range of 1 to 100, a setting of 150 is shown as 100 and
// is 100 after the next fromControls.
void ControlBindings::bind(QSpinBox* spin, int& value) {
    m_bindings.push_back(
        {[spin, &value] { spin->setValue(value); }, [spin, &value] { value = spin->value(); }});
}

void ControlBindings::bind(QComboBox* combo, int& index) {
    m_bindings.push_back({[combo, &index] { combo->setCurrentIndex(index); },
                          [combo, &index] { index = combo->currentIndex(); }});
}

void ControlBindings::bind(QListWidget* list, std::vector<std::string>& ticked) {
    // Copied into both closures, since this local is gone by the time they run.
    const auto code = [list](int i) {
        return list->item(i)->data(Qt::UserRole).toString().toStdString();
    };
    m_bindings.push_back({[list, &ticked, code] {
                              if (ticked.empty()) return;
                              // A code without an item is lost on the way back: with items "eng"
                              // and "deu", the setting {"fra", "deu"} ticks "deu", and
                              // fromControls returns {"deu"}.
                              for (int i = 0; i < list->count(); ++i)
                                  list->item(i)->setCheckState(std::find(ticked.begin(),
                                                                         ticked.end(),
                                                                         code(i)) != ticked.end()
                                                                   ? Qt::Checked
                                                                   : Qt::Unchecked);
                          },
                          [list, &ticked, code] {
                              ticked.clear();
                              for (int i = 0; i < list->count(); ++i)
                                  if (list->item(i)->checkState() == Qt::Checked)
                                      ticked.push_back(code(i));
                          }});
}

void ControlBindings::toControls() const {
    for (const Binding& b : m_bindings)
        b.show();
}

void ControlBindings::fromControls() const {
    for (const Binding& b : m_bindings)
        b.take();
}
