// The two controls of the main window whose events Qt's own classes do not report as the player
// needs them. The window definition promotes ListView1 and TrackBar1 to these.
#pragma once

#include <QSlider>
#include <QTableView>

// A playlist that reports a left-button double-click anywhere on it, on a row or below the last one.
class TListView : public QTableView {
    Q_OBJECT
public:
    using QTableView::QTableView;
signals:
    void DblClick();

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override;
};

// A slider that reports the release of any mouse button pressed on it. Moves by keyboard or wheel
// report nothing: only a release seeks.
class TTrackBar : public QSlider {
    Q_OBJECT
public:
    using QSlider::QSlider;
signals:
    void MouseUp();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
};
