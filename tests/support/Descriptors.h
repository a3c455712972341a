// What the test process holds open: each descriptor and where it leads, read from /proc.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <unistd.h>

// What each of the process's descriptors leads to: a path, or "socket:[inode]" and the like.
inline QStringList descriptorTargets(QList<int> *fds = nullptr) {
    QStringList targets;
    for (const QString &name : QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[4096];
        const ssize_t n = readlink(QFile::encodeName("/proc/self/fd/" + name).constData(), target, sizeof target);
        if (n <= 0) continue;
        targets << QFile::decodeName(QByteArray(target, int(n)));
        if (fds) *fds << name.toInt();
    }
    return targets;
}

// The descriptor through which this process reads `path`, or -1.
inline int descriptorOf(const QString &path) {
    QList<int> fds;
    const QStringList targets = descriptorTargets(&fds);
    const qsizetype at = targets.indexOf(QFileInfo(path).canonicalFilePath());
    return at < 0 ? -1 : fds[at];
}
