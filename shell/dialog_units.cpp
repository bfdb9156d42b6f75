#include "dialog_units.h"

#include <QFontMetrics>
#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace.
static void initQuorilanResources() {
    Q_INIT_RESOURCE(quorilan);
}

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    // The average width of the 52 letters, rounded as the dialog manager rounds it.
    const int letters =
        metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    m_averageWidth = (letters / 26 + 1) / 2;
    m_height = metrics.height();
}

int DialogUnits::x(int units) const {
    return (units * m_averageWidth + 2) / 4;
}

int DialogUnits::y(int units) const {
    return (units * m_height + 4) / 8;
}

QRect DialogUnits::rect(int left, int top, int width, int height) const {
    return QRect(x(left), y(top), x(left + width) - x(left), y(top + height) - y(top));
}

QFont dialogFont(int points) {
    // Liberation Sans has Arial's metrics, so the layout keeps its proportions.
    QFont font(QStringLiteral("Liberation Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(points);
    return font;
}

void loadShellResources() {
    static const bool loaded = [] {
        initQuorilanResources();
        return true;
    }();
    (void)loaded;
}
