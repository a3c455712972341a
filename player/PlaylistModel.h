// The playlist as ListView1 shows it: row i is "i + 1" and the file name of FileList[i]. A view over
// the list rather than a copy of it, so a playlist of 100,000 entries costs next to nothing to show.
#pragma once

#include <QAbstractTableModel>
#include "PathList.h"

class PlaylistModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    // Shows `list` (which must outlive its showing), or nothing for null. Call after the list changed.
    void show(const PathList *list);
    // Appends `more` to the list shown, as new rows at its end: the selection and the view stay.
    void append(PathList *list, PathList &&more);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    const PathList *list_ = nullptr;
};

// The text after a path's last separator, for display.
QString fileNameOf(const QByteArray &path);
// The path up to and including its last separator.
QByteArray folderPartOf(const QByteArray &path);
