#include <opcua/types/DiagnosticInfo.h>

namespace TEV::OpcUa {

DiagnosticInfo::DiagnosticInfo(const DiagnosticInfo& other) { *this = other; }

DiagnosticInfo& DiagnosticInfo::operator=(const DiagnosticInfo& other)
{
    if (this == &other) {
        return *this;
    }
    // Build the copy first so that assigning a DiagnosticInfo from its own inner chain works.
    DiagnosticInfo copy;
    copy.copyFieldsFrom(other);
    DiagnosticInfo* target = &copy;
    for (const DiagnosticInfo* source = other.innerDiagnosticInfo.get(); source;
         source = source->innerDiagnosticInfo.get()) {
        target->innerDiagnosticInfo = std::make_unique<DiagnosticInfo>();
        target = target->innerDiagnosticInfo.get();
        target->copyFieldsFrom(*source);
    }
    return *this = std::move(copy);
}

DiagnosticInfo& DiagnosticInfo::operator=(DiagnosticInfo&& other) noexcept
{
    if (this != &other) {
        releaseChain();
        symbolicId = other.symbolicId;
        namespaceUri = other.namespaceUri;
        locale = other.locale;
        localizedText = other.localizedText;
        additionalInfo = std::move(other.additionalInfo);
        innerStatusCode = other.innerStatusCode;
        innerDiagnosticInfo = std::move(other.innerDiagnosticInfo);
    }
    return *this;
}

DiagnosticInfo::~DiagnosticInfo() { releaseChain(); }

void DiagnosticInfo::clear()
{
    releaseChain();
    *this = DiagnosticInfo();
}

bool DiagnosticInfo::operator==(const DiagnosticInfo& other) const
{
    const DiagnosticInfo* left = this;
    const DiagnosticInfo* right = &other;
    while (left && right) {
        if (left == right) {
            return true;
        }
        if (!left->fieldsEqual(*right)) {
            return false;
        }
        left = left->innerDiagnosticInfo.get();
        right = right->innerDiagnosticInfo.get();
    }
    return left == right;
}

void DiagnosticInfo::copyFieldsFrom(const DiagnosticInfo& other)
{
    symbolicId = other.symbolicId;
    namespaceUri = other.namespaceUri;
    locale = other.locale;
    localizedText = other.localizedText;
    additionalInfo = other.additionalInfo;
    innerStatusCode = other.innerStatusCode;
}

bool DiagnosticInfo::fieldsEqual(const DiagnosticInfo& other) const
{
    return symbolicId == other.symbolicId && namespaceUri == other.namespaceUri && locale == other.locale &&
           localizedText == other.localizedText && additionalInfo == other.additionalInfo &&
           innerStatusCode == other.innerStatusCode;
}

void DiagnosticInfo::releaseChain() noexcept
{
    // Unlink each inner object before it dies so that no destructor recurses.
    std::unique_ptr<DiagnosticInfo> next = std::move(innerDiagnosticInfo);
    while (next) {
        next = std::move(next->innerDiagnosticInfo);
    }
}

} // namespace TEV::OpcUa
