/*
 * Each mouse handler lets Qt's class act first, then emits its signal. The status row follows its
 * bar through an event filter, and a new panel or a change of size ends in place().
 */
#include "Controls.h"

#include <algorithm>

#include <QMouseEvent>
#include <QSizeGrip>

void TListView::mouseDoubleClickEvent(QMouseEvent *event) {
    QTableView::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton) emit DblClick();
}

void TTrackBar::mouseReleaseEvent(QMouseEvent *event) {
    QSlider::mouseReleaseEvent(event);
    emit MouseUp();
}

TStatusPanels::TStatusPanels(QWidget *bar) : QWidget(bar) {
    setGeometry(bar->rect());
    bar->installEventFilter(this);
    // The bar's size grip stays on top, in its corner.
    if (auto *grip = bar->findChild<QSizeGrip *>()) grip->raise();
}

void TStatusPanels::addPanel(QWidget *panel, int width) {
    panel->setParent(this);
    panels_.append({panel, width});
    place();
}

void TStatusPanels::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    place();
}

// On a bar 300 wide, panels asking for 200, 150 and 0 get 200, 100 and 0.
void TStatusPanels::place() {
    int left = 0;
    for (const auto &[panel, wanted] : panels_) {
        const int room = std::max(width() - left, 0);
        const int w = wanted > 0 ? std::min(wanted, room) : room;
        panel->setGeometry(left, 0, w, height());
        left += w;
    }
}

bool TStatusPanels::eventFilter(QObject *watched, QEvent *event) {
    // A new size here reaches the panels through resizeEvent(); the event itself goes on to the
    // bar.
    if (watched == parent() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}
