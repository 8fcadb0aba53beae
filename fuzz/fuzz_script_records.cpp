// The record reader and the decoder of encoded script files on arbitrary bytes: every input must end in
// records or in a TScriptFileError, never in a crash, a hang or an allocation the input does not pay for.
#include <uCoder.h>
#include <uScriptFiles.h>

#include <QBuffer>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const TCoder coder(
        TCoder::KeyFromHex("0126b00514b6181c97c18b0ceef3fe5cc322d733ad918789cb1e74cf8b911c56"));
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    TScriptRecordReader reader(buffer, QStringLiteral("fuzz input"));
    TLongCodeArray words;
    try {
        while (reader.ReadRecord(words)) {
            if (4 * words.size() > size)
                std::abort();
            QByteArray line = coder.Decode(words);
            if (size_t(line.size()) != 8 * (words.size() / 2))
                std::abort();
            TCoder::CutAtZero(line);
            IsGoLine(line);
            // Whatever a record deciphers to, enciphering it again gives it back.
            QByteArray again = coder.Decode(coder.Encode(line));
            TCoder::CutAtZero(again);
            if (again != line)
                std::abort();
        }
    } catch (const TScriptFileError&) {
    }
    return 0;
}
