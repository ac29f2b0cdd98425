#pragma once

#include <opcua/messages/BinaryCodec.h>
#include <opcua/types/ByteString.h>
#include <opcua/types/DataBuffer.h>
#include <opcua/types/LocalizedText.h>
#include <opcua/types/QualifiedName.h>
#include <opcua/types/Variant.h>
#include <opcua/types/XmlElement.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace TEV::OpcUa {

// Reads `count` elements of a built-in type one after the other and appends them to `values`.
// Nothing is reserved from the count: it comes from the body, and a wrong one must end in
// BadDecodingError at the body's end rather than in a large allocation.
template <typename T>
bool decode_elements(std::shared_ptr<BinaryCodec>& codec, std::shared_ptr<DataBuffer>& buffer, int count,
                     std::vector<T>& values)
{
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, ByteString> || std::is_same_v<T, XmlElement> ||
                      std::is_same_v<T, QualifiedName> || std::is_same_v<T, LocalizedText> ||
                      std::is_same_v<T, Variant>,
                  "decode_elements reads strings, byte strings, XML elements, names, texts and Variants");
    for (int i = 0; i < count; ++i) {
        if constexpr (std::is_same_v<T, XmlElement>) {
            std::string text;
            codec->decode(buffer, text);
            values.emplace_back(text);
        } else {
            T element;
            codec->decode(buffer, element);
            values.push_back(std::move(element));
        }
    }
    return true;
}

} // namespace TEV::OpcUa
