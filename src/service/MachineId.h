#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The machine identifier: the key under which the Plumex service keeps this machine's storage
// settings. 32 hexadecimal digits, never empty.

// Where the identifier comes from on Linux, tried in this order.
struct MachineIdSources
{
    QString productUuidPath; // the firmware's system UUID (readable by root only on most systems)
    QString machineIdPath;   // the operating system's machine id
    QString storedIdPath;    // our own random identifier, made once and kept

    // /sys/class/dmi/id/product_uuid, /etc/machine-id, <user config folder>/machine-id.
    static MachineIdSources system();
};

// This machine's identifier, worked out on the first call and kept for the process. On macOS the
// platform UUID that ioreg reports; elsewhere machineIdentifierFrom(MachineIdSources::system()).
// Either falls back to the stored random identifier.
QString machineIdentifier();

// The Linux order over the given sources: the firmware UUID without hyphens, upper-case; else an
// identifier derived from the machine id (which must not leave the machine as it is); else the
// stored identifier, made and written on first need.
QString machineIdentifierFrom(const MachineIdSources &sources);

// The UUID in the output of `ioreg -rd1 -c IOPlatformExpertDevice`: the 36 characters that begin
// 5 characters after "IOPlatformUUID", without hyphens, letter case kept. Empty when the output
// has no such UUID.
QString uuidFromIoregOutput(const QString &output);

// The machine id's application-specific form, computed as systemd's
// sd_id128_get_machine_app_specific() does (HMAC-SHA256 keyed with the id, over Plumex's
// application id, cut to a version 4 UUID); upper-case. None when `machineId` is not 32 hex digits.
std::optional<QString> appSpecificMachineId(const QByteArray &machineId);

// Plumex's fixed application id for the derivation above.
inline constexpr char kPlumexApplicationId[] = "9603feebe6ff4a1084b306744b3255d1";
