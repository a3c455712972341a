// The controls of the main window that Qt's own classes do not give as the player needs them. The
// window definition promotes ListView1 and TrackBar1 to the first two.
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

// The status bar's panels, edge to edge over the whole bar it is made in. QStatusBar's own layout puts
// the style's spacing before and between its items; this row keeps to the widths the panels are given.
// Each panel keeps its width while the bar has room for it, from the left; the last one takes what is left.
// In a window too narrow for them all, the panels further right get less, down to nothing: they never
// slide over one another.
class TStatusPanels : public QWidget {
    Q_OBJECT
public:
    explicit TStatusPanels(QWidget *bar);
    // `panel` after the others, `width` pixels wide; 0 for the rest of the bar.
    void addPanel(QWidget *panel, int width);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();
    QList<QPair<QWidget *, int>> panels_;
};
