/*
 * Presents a PathList it does not own as a two-column table, number and file name. Cell texts are
 * made on request from the list, so the list must change only between the model's begin and end
 * calls, or be followed by show().
 */
#include "PlaylistModel.h"

#include <QFile>

namespace {

// The platform's path separators: on Windows "\\", "/" and a drive's ":"; elsewhere only "/", since ":"
// and "\\" are ordinary characters of a file name there ("Symphony No. 5: I. Allegro.flac").
#ifdef Q_OS_WIN
constexpr char kSeparators[] = {'\\', '/', ':'};
#else
constexpr char kSeparators[] = {'/'};
#endif

}  // namespace

QByteArray folderPartOf(const QByteArray &path) {
    // Stays -1 when no separator is found, which makes the folder part empty. "/m/a.mp3" gives
    // "/m/".
    qsizetype cut = -1;
    for (char separator : kSeparators) cut = std::max(cut, path.lastIndexOf(separator));
    return path.left(cut + 1);
}

QString fileNameOf(const QByteArray &path) { return QFile::decodeName(path.mid(folderPartOf(path).size())); }

void PlaylistModel::show(const PathList *list) {
    // A reset makes views drop their selection and read everything anew, which is why append()
    // avoids it for the list already shown.
    beginResetModel();
    list_ = list;
    endResetModel();
}

void PlaylistModel::append(PathList *list, PathList &&more) {
    // An empty addition would announce a last row before its first, which the model's rules
    // forbid.
    if (more.isEmpty()) return;
    if (list != list_) {
        list->append(std::move(more));
        return show(list);
    }
    // Both row numbers are inclusive and taken before the list grows: 2 paths added to 3 are rows
    // 3 to 4.
    beginInsertRows({}, int(list->size()), int(list->size() + more.size() - 1));
    list->append(std::move(more));
    endInsertRows();
}

int PlaylistModel::rowCount(const QModelIndex &parent) const {
    // A valid parent is a cell, and cells of a table have no children.
    return parent.isValid() || !list_ ? 0 : int(list_->size());
}

int PlaylistModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : 2; }

QVariant PlaylistModel::data(const QModelIndex &index, int role) const {
    if (!list_ || !index.isValid() || index.row() >= list_->size()) return {};
    if (role == Qt::DisplayRole)
        return index.column() == 0 ? QVariant(QString::number(index.row() + 1))
                                   : QVariant(fileNameOf(list_->at(index.row())));
    if (role == Qt::TextAlignmentRole)
        return int(index.column() == 0 ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
    return {};
}

QVariant PlaylistModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return {};
    if (role == Qt::DisplayRole) return section == 0 ? QStringLiteral("序号") : QStringLiteral("歌曲");
    if (role == Qt::TextAlignmentRole)
        return int(section == 0 ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
    return {};
}
