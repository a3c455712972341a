/*
 * Emits Click only for a left-button release still inside the label.
 */
#include "Dialogs.h"

#include <QMouseEvent>

void TClickLabel::mouseReleaseEvent(QMouseEvent *event) {
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit Click();
}
