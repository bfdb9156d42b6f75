// ControlBindings: the window's table of controls, each bound to the one setting it shows, so
// that one call copies every setting into its control or every control into its setting.
#pragma once

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QSpinBox;

class ControlBindings {
  public:
    // The control and the setting must outlive the bindings.
    void bind(QLineEdit* edit, std::string& text); // UTF-8
    void bind(QCheckBox* box, bool& checked);
    void bind(QSpinBox* spin, int& value);
    void bind(QComboBox* combo, int& index);
    // The codes (each item's Qt::UserRole data) of the checkable items ticked, in the list's
    // order. An empty setting shown leaves the ticks as they are.
    void bind(QListWidget* list, std::vector<std::string>& ticked);

    // Shows every setting in its control.
    void toControls() const;
    // Takes every control's value into its setting.
    void fromControls() const;

  private:
    struct Binding {
        std::function<void()> show;
        std::function<void()> take;
    };
    std::vector<Binding> m_bindings;
};
