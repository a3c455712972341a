// What the two secondary windows share.
#pragma once

#include <QDialog>
#include <QLabel>

// A fixed-size window with a close box only: no minimise, maximise or help button.
inline void setFixedWindowFlags(QDialog *dialog) {
    dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
}

// A label that reports a click: a left-button press and release on it.
class TClickLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void Click();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
};
