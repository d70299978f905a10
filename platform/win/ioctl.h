// The disk, storage, volume and NTFS I/O controls the system sends, with the byte layout of the
// Windows structures they take and return (little-endian, offsets as the Windows SDK lays them
// out). No Windows header: the values are Windows' own, written out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace win {

// Error numbers of these controls (winerror.h).
inline constexpr uint32_t ERROR_UNRECOGNIZED_VOLUME = 1005;

// Control codes.
inline constexpr uint32_t IOCTL_STORAGE_QUERY_PROPERTY = 0x2D1400;
inline constexpr uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY_EX = 0x700A0;
inline constexpr uint32_t IOCTL_DISK_GET_LENGTH_INFO = 0x7405C;
inline constexpr uint32_t IOCTL_DISK_GET_DRIVE_LAYOUT_EX = 0x70050;
// Makes Windows read the disk's partition table again (after it was rewritten or cleared).
inline constexpr uint32_t IOCTL_DISK_UPDATE_PROPERTIES = 0x70140;
inline constexpr uint32_t IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x560000;
inline constexpr uint32_t FSCTL_ALLOW_EXTENDED_DASD_IO = 0x90083;
inline constexpr uint32_t FSCTL_GET_NTFS_VOLUME_DATA = 0x90064;
inline constexpr uint32_t FSCTL_GET_REFS_VOLUME_DATA = 0x902D8;
inline constexpr uint32_t FSCTL_GET_VOLUME_BITMAP = 0x9006F;
inline constexpr uint32_t FSCTL_GET_RETRIEVAL_POINTERS = 0x90073;
// Gives an empty folder, opened for writing with FILE_FLAG_BACKUP_SEMANTICS and
// FILE_FLAG_OPEN_REPARSE_POINT, a reparse point (REPARSE_DATA_BUFFER; a junction's is made by
// CreateJunction, files.h).
inline constexpr uint32_t FSCTL_SET_REPARSE_POINT = 0x900A4;

// STORAGE_PROPERTY_QUERY (12 bytes): PropertyId at 0, QueryType at 4, AdditionalParameters at 8.
inline constexpr size_t kStoragePropertyQuerySize = 12;
inline constexpr uint32_t StorageDeviceProperty = 0;
inline constexpr uint32_t StorageAccessAlignmentProperty = 6;
inline constexpr uint32_t PropertyStandardQuery = 0;

// STORAGE_DESCRIPTOR_HEADER: Version at 0, Size at 4.
inline constexpr size_t kStorageDescriptorHeaderSize = 8;

// STORAGE_DEVICE_DESCRIPTOR (40 bytes before its texts).
namespace device_descriptor {
inline constexpr size_t Version = 0, Size = 4, DeviceType = 8, DeviceTypeModifier = 9, RemovableMedia = 10,
                        CommandQueueing = 11, VendorIdOffset = 12, ProductIdOffset = 16, ProductRevisionOffset = 20,
                        SerialNumberOffset = 24, BusType = 28, RawPropertiesLength = 32, kSize = 40;
}

// STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR (28 bytes).
namespace alignment_descriptor {
inline constexpr size_t Version = 0, Size = 4, BytesPerCacheLine = 8, BytesOffsetForCacheAlignment = 12,
                        BytesPerLogicalSector = 16, BytesPerPhysicalSector = 20, BytesOffsetForSectorAlignment = 24,
                        kSize = 28;
}

// STORAGE_BUS_TYPE values used by the stand-in and tests; the text of each is windisk's.
inline constexpr uint32_t BusTypeUnknown = 0;
inline constexpr uint32_t BusTypeUsb = 7;
inline constexpr uint32_t BusTypeSata = 11;
inline constexpr uint32_t BusTypeNvme = 17;
inline constexpr uint32_t BusTypeMaxReserved = 0x7F;

// DISK_GEOMETRY_EX: DISK_GEOMETRY (Cylinders at 0, MediaType at 8, TracksPerCylinder at 12,
// SectorsPerTrack at 16, BytesPerSector at 20), DiskSize at 24, then DISK_PARTITION_INFO and
// DISK_DETECTION_INFO from 32.
namespace geometry_ex {
inline constexpr size_t Cylinders = 0, MediaType = 8, TracksPerCylinder = 12, SectorsPerTrack = 16, BytesPerSector = 20,
                        DiskSize = 24, Data = 32;
}
inline constexpr uint32_t RemovableMedia = 11;
inline constexpr uint32_t FixedMedia = 12;

// DRIVE_LAYOUT_INFORMATION_EX: PartitionStyle at 0, PartitionCount at 4, then
// DRIVE_LAYOUT_INFORMATION_MBR (Signature at 8, CheckSum at 12) or _GPT (DiskId at 8,
// StartingUsableOffset at 24, UsableLength at 32, MaxPartitionCount at 40); entries from 48.
namespace drive_layout {
inline constexpr size_t PartitionStyle = 0, PartitionCount = 4, Signature = 8, CheckSum = 12, DiskId = 8,
                        StartingUsableOffset = 24, UsableLength = 32, MaxPartitionCount = 40, Entries = 48;
}
inline constexpr uint32_t PARTITION_STYLE_MBR = 0;
inline constexpr uint32_t PARTITION_STYLE_GPT = 1;
inline constexpr uint32_t PARTITION_STYLE_RAW = 2;

// PARTITION_INFORMATION_EX (144 bytes): PartitionStyle at 0, StartingOffset at 8, PartitionLength
// at 16, PartitionNumber at 24, RewritePartition at 28, IsServicePartition at 29; from 32 either
// PARTITION_INFORMATION_MBR (PartitionType at 32, BootIndicator at 33, RecognizedPartition at
// 34, HiddenSectors at 36, PartitionId at 40) or PARTITION_INFORMATION_GPT (PartitionType at
// 32, PartitionId at 48, Attributes at 64, Name of 36 UTF-16 characters at 72).
namespace partition_ex {
inline constexpr size_t PartitionStyle = 0, StartingOffset = 8, PartitionLength = 16, PartitionNumber = 24,
                        RewritePartition = 28, IsServicePartition = 29, MbrPartitionType = 32, MbrBootIndicator = 33,
                        MbrRecognizedPartition = 34, MbrHiddenSectors = 36, MbrPartitionId = 40, GptPartitionType = 32,
                        GptPartitionId = 48, GptAttributes = 64, GptName = 72, kNameChars = 36, kSize = 144;
}

// VOLUME_DISK_EXTENTS: NumberOfDiskExtents at 0, then DISK_EXTENT entries of 24 bytes from 8
// (DiskNumber at 0, StartingOffset at 8, ExtentLength at 16).
namespace disk_extents {
inline constexpr size_t NumberOfDiskExtents = 0, Extents = 8, kEntrySize = 24, DiskNumber = 0, StartingOffset = 8,
                        ExtentLength = 16;
}

// NTFS_VOLUME_DATA_BUFFER (96 bytes), then NTFS_EXTENDED_VOLUME_DATA (32 bytes) when it fits.
namespace ntfs_volume_data {
inline constexpr size_t VolumeSerialNumber = 0, NumberSectors = 8, TotalClusters = 16, FreeClusters = 24,
                        TotalReserved = 32, BytesPerSector = 40, BytesPerCluster = 44, BytesPerFileRecordSegment = 48,
                        ClustersPerFileRecordSegment = 52, MftValidDataLength = 56, MftStartLcn = 64, Mft2StartLcn = 72,
                        MftZoneStart = 80, MftZoneEnd = 88, kSize = 96, kExtendedSize = 32;
}

// REFS_VOLUME_DATA_BUFFER (152 bytes).
namespace refs_volume_data {
inline constexpr size_t ByteCount = 0, MajorVersion = 4, MinorVersion = 8, BytesPerPhysicalSector = 12,
                        VolumeSerialNumber = 16, NumberSectors = 24, TotalClusters = 32, FreeClusters = 40,
                        TotalReserved = 48, BytesPerSector = 56, BytesPerCluster = 60, MaximumSizeOfResidentFile = 64,
                        kSize = 152;
}

// STARTING_LCN_INPUT_BUFFER / STARTING_VCN_INPUT_BUFFER: one signed 64-bit number.
// VOLUME_BITMAP_BUFFER: StartingLcn at 0, BitmapSize (clusters) at 8, the bitmap from 16.
namespace volume_bitmap {
inline constexpr size_t StartingLcn = 0, BitmapSize = 8, Buffer = 16;
}
// RETRIEVAL_POINTERS_BUFFER: ExtentCount at 0, StartingVcn at 8, then 16-byte entries of NextVcn
// and Lcn from 16.
namespace retrieval_pointers {
inline constexpr size_t ExtentCount = 0, StartingVcn = 8, Extents = 16, kEntrySize = 16, NextVcn = 0, Lcn = 8;
}

// Little-endian fields of a reply. The caller checks the length first.
template <class T>
T Get(std::span<const std::byte> b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}
template <class T>
void Put(std::span<std::byte> b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}

}  // namespace win
