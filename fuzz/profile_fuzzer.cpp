// libFuzzer target of the provisioning profile reader: every input is an envelope's bytes, as
// embedded.mobileprovision would hold them. make-preflight-fixtures writes seeds (the
// *.mobileprovision files).

#include "inspect/ProvisioningProfile.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const ProfileRead read = ProvisioningProfileReader::read(
        QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    // Exactly one of a profile and a failure.
    if (bool(read) == !read.failure.isEmpty())
        std::abort();
    return 0;
}
