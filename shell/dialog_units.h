// Dialog units: the window layouts are given in units of the dialog font, a quarter of its
// average character width across and an eighth of its height down.
#pragma once

#include <QFont>
#include <QRect>

class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);
    QRect rect(int x, int y, int width, int height) const;
    int x(int units) const;
    int y(int units) const;

  private:
    int m_averageWidth;
    int m_height;
};

// Makes the window's pictures (compiled into a static library) available; idempotent.
void loadShellResources();

// The fonts the layouts were drawn for, by metric-compatible names that Linux has.
QFont dialogFont(int points);
