#include "fs/ntfs/ntfs_entry.h"

#include <set>

#include "base/tool_error.h"
#include "core/byte_order.h"

namespace ovl::fs::ntfs {

namespace {

constexpr std::size_t kMinStandardInformation = 36;
constexpr std::size_t kFileNameHeader = 66;
constexpr std::uint32_t kReparsePointAttribute = 0x400;
constexpr std::uint32_t kMaxNamespace = 3;

constexpr const char* kReparseReason = "NTFS reparse points are not extracted or followed";
constexpr const char* kAttributeListReason = "external NTFS attribute lists are not supported yet";
constexpr const char* kCompressedReason = "compressed or encrypted NTFS data is not supported yet";

NtfsName parseFileName(const std::vector<std::uint8_t>& value) {
    if (value.size() < kFileNameHeader) throw ToolError("invalid NTFS filename attribute");
    const std::size_t length = value[64];
    const std::uint32_t nameSpace = value[65];
    if (length == 0 || value.size() < kFileNameHeader + 2 * length || nameSpace > kMaxNamespace) {
        throw ToolError("invalid NTFS filename attribute");
    }
    NtfsName name{core::loadLe64(value.data()), {}, nameSpace};
    for (std::size_t k = 0; k < length; ++k) {
        name.name.push_back(static_cast<char16_t>(core::loadLe16(value.data() + kFileNameHeader + 2 * k)));
    }
    return name;
}

// The reason an attribute list or compression leaves on a data stream that is then not decoded.
const char* undecodedReason(const NtfsEntry& entry, const NtfsAttribute& attribute) {
    if (entry.hasAttributeList) return kAttributeListReason;
    if ((attributeFlags(attribute) & kCompressedOrEncrypted) != 0) return kCompressedReason;
    return nullptr;
}

}  // namespace

NtfsEntry parseFileRecord(const std::vector<std::uint8_t>& record, const std::vector<NtfsAttribute>& attributes,
                          bool keepNamedStreams, const NtfsRecordContext& context) {
    NtfsEntry entry;
    entry.sequence = core::loadLe16(record.data() + 16);
    const std::uint16_t flags = core::loadLe16(record.data() + 22);
    entry.directory = (flags & kRecordDirectory) != 0;
    entry.baseReference = core::loadLe64(record.data() + 32);
    entry.extension = entry.baseReference != 0;
    if ((flags & kRecordInUse) == 0 || entry.sequence == 0) {
        throw ToolError("NTFS allocation bitmap contradicts file record");
    }
    if (entry.extension) return entry;
    for (const NtfsAttribute& attribute : attributes) {
        if (attribute.type == kAttributeList) entry.hasAttributeList = true;
    }
    std::set<std::u16string> streamKeys;
    for (const NtfsAttribute& attribute : attributes) {
        switch (attribute.type) {
            case kAttributeStandardInformation: {
                const std::vector<std::uint8_t> value = residentValue(attribute);
                if (value.size() < kMinStandardInformation) throw ToolError("invalid NTFS standard information");
                entry.modified = core::loadLe64(value.data() + 8);
                entry.attributes = core::loadLe32(value.data() + 32);
                if ((entry.attributes & kReparsePointAttribute) != 0) entry.unsupportedReason = kReparseReason;
                break;
            }
            case kAttributeList:
                entry.unsupportedReason = kAttributeListReason;
                break;
            case kAttributeReparsePoint:
                entry.unsupportedReason = kReparseReason;
                break;
            case kAttributeFileName: {
                NtfsName name = parseFileName(residentValue(attribute));
                context.budgets->spendName();
                entry.names.push_back(std::move(name));
                break;
            }
            case kAttributeData:
                if (attribute.named) {
                    if (!keepNamedStreams) break;
                    const std::u16string units = attributeName(attribute);
                    if (units.find(u'\0') != std::u16string::npos) throw ToolError("NTFS stream name contains NUL");
                    std::string name = decodeNtfsName(units);
                    if (!streamKeys.insert(upcaseNtfsName(units, *context.upcase)).second) {
                        throw ToolError("duplicate or split NTFS named stream");
                    }
                    if (const char* reason = undecodedReason(entry, attribute)) {
                        entry.unsupportedReason = reason;
                        break;
                    }
                    entry.namedStreams[std::move(name)] =
                        decodeRunList(attribute, context.clusterSize, context.totalClusters, *context.budgets);
                    break;
                }
                if (entry.hasUnnamedData) {
                    entry.unsupportedReason = "split NTFS data attributes are not supported yet";
                    break;
                }
                entry.hasUnnamedData = true;
                if (const char* reason = undecodedReason(entry, attribute)) {
                    entry.unsupportedReason = reason;
                    entry.unnamedStream.dataSize = isNonResident(attribute)
                                                       ? core::loadLe64(attribute.bytes.data() + 48)
                                                       : core::loadLe32(attribute.bytes.data() + 16);
                    break;
                }
                entry.unnamedStream =
                    decodeRunList(attribute, context.clusterSize, context.totalClusters, *context.budgets);
                break;
            default:
                break;
        }
    }
    if (!entry.directory && !entry.hasUnnamedData)
        entry.unsupportedReason = "NTFS file has no readable unnamed data stream";
    return entry;
}

}  // namespace ovl::fs::ntfs
