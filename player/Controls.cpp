#include "Controls.h"

#include <QHBoxLayout>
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
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    setGeometry(bar->rect());
    bar->installEventFilter(this);
    // The bar's size grip stays on top, in its corner.
    if (auto *grip = bar->findChild<QSizeGrip *>()) grip->raise();
}

bool TStatusPanels::eventFilter(QObject *watched, QEvent *event) {
    if (watched == parent() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}
