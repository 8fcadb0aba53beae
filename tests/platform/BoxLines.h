#pragma once

// How a shown message box shows its text.

#include <QLabel>
#include <QMessageBox>
#include <QScreen>

namespace boxlines {

// Every line of the text stands whole on a line of its own: the text is not wrapped, and the label is wide
// enough for its longest line.
inline bool linesWhole(const QMessageBox* box) {
    const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!label || label->wordWrap())
        return false;
    const QFontMetrics metrics = label->fontMetrics();
    for (const QString& line : label->text().split(QLatin1Char('\n')))
        if (metrics.horizontalAdvance(line) > label->contentsRect().width())
            return false;
    return true;
}

inline bool insideScreen(const QMessageBox* box) {
    return box->screen()->availableGeometry().contains(box->frameGeometry());
}

} // namespace boxlines
