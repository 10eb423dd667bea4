/*
 * Keeps text and integer settings in one QSettings store, chosen by the constructor. Reads sync
 * first and report a missing or unusable value as absent; writes set the value and then go through
 * `save`, which puts it on disk at once.
 */
#include "app/QtSettings.hpp"

#include <QFile>
#include <QVariant>

#include <sys/stat.h>

#include <filesystem>

#include "platform/PrivateFolder.hpp"

namespace pralo::app {

namespace {

std::filesystem::path toPath(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

QtSettings::QtSettings()
    : store_(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                         QStringLiteral("Pralo"), QStringLiteral("Pralo OsiriX"))) {
    // The organisation's folder is the connector's own: made owner-only, and made so again
    // when an earlier version left it open to reading.
    (void)ensureOwnerOnlyFolder(toPath(store_->fileName()).parent_path());
}

// The caller's file is used as it is; its folder's permissions are not touched.
QtSettings::QtSettings(const QString& iniFile)
    : store_(std::make_unique<QSettings>(iniFile, QSettings::IniFormat)) {}

std::optional<std::string> QtSettings::text(const std::string& key) {
    store_->sync();  // picks up a change made by hand meanwhile
    const QVariant value = store_->value(fromUtf8(key));
    // Anything but a single string is absent: in an INI file, an unquoted value with commas reads
    // back as a list and is refused here.
    if (!value.isValid() || value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString().toStdString();
}

void QtSettings::setText(const std::string& key, const std::string& value) {
    store_->setValue(fromUtf8(key), fromUtf8(value));
    save();
}

void QtSettings::save() {
    // `setValue` may leave the change in memory; syncing first also means the mode below is
    // applied to the file just written.
    store_->sync();
    const QByteArray file = QFile::encodeName(store_->fileName());
    ::chmod(file.constData(), 0600);
}

std::optional<long long> QtSettings::integer(const std::string& key) {
    store_->sync();
    const QVariant value = store_->value(fromUtf8(key));
    if (!value.isValid()) return std::nullopt;
    bool ok = false;
    // INI values come back as strings, so "4096" is converted to 4096, while text such as "abc"
    // clears `ok` and counts as absent.
    const long long number = value.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return number;
}

void QtSettings::setInteger(const std::string& key, long long value) {
    store_->setValue(fromUtf8(key), QVariant::fromValue<qlonglong>(value));
    save();
}

}  // namespace pralo::app
