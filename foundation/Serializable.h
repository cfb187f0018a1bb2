// Serializable: the serialisation protocol of the library. TextString and
// every byte stream implement it; the serialised forms (network-order
// 32-bit integers, blocks, texts) are described in ByteStream.h.
#pragma once

class ByteWriter;
class ByteReader;

class Serializable {
public:
    virtual int TypeTag() const = 0;
    // 1 when everything was written.
    virtual int WriteTo(ByteWriter& writer) = 0;
    // 1 when the object was read; on 0 the object is as it was (see each class).
    virtual int ReadFrom(ByteReader& reader) = 0;
    virtual ~Serializable() = default;
};
