#include "internal/usbstick/usbstick.h"

#include "base/record.h"

namespace usbstick {

constexpr base::Field<Volume> kVolume[] = {
    base::F<&Volume::Label>("label", base::kOmitEmpty),
    base::F<&Volume::FileSystem>("fs", base::kOmitEmpty),
    base::F<&Volume::Paths>("paths", base::kOmitEmpty)};
QM_JSON_RECORD(Volume, kVolume)

constexpr base::Field<Disk> kDisk[] = {
    base::F<&Disk::ID>("id"),
    base::F<&Disk::Number>("number"),
    base::F<&Disk::Model>("model"),
    base::F<&Disk::Serial>("serial", base::kOmitEmpty),
    base::F<&Disk::Bus>("bus"),
    base::F<&Disk::Size>("size"),
    base::F<&Disk::Sector>("sector"),
    base::F<&Disk::Removable>("removable", base::kOmitEmpty),
    base::F<&Disk::Volumes>("volumes", base::kOmitEmpty),
    base::F<&Disk::System>("system", base::kOmitEmpty),
    base::F<&Disk::Refused>("refused", base::kOmitEmpty)};
QM_JSON_RECORD(Disk, kDisk)

}  // namespace usbstick
