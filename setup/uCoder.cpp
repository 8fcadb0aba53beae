#include "uCoder.h"

#include "Settings.h"

#include <QtEndian>

#include <bit>
#include <cstdint>
#include <stdexcept>

namespace {

// id-Gost28147-89-CryptoPro-A-ParamSet (RFC 4357): box j (0-based here) maps a 4-bit value v to Boxes[j][v]
// and acts on bits 4j to 4j+3 of a word.
constexpr std::uint8_t Boxes[8][16] = {
    {0x9, 0x6, 0x3, 0x2, 0x8, 0xB, 0x1, 0x7, 0xA, 0x4, 0xE, 0xF, 0xC, 0x0, 0xD, 0x5},
    {0x3, 0x7, 0xE, 0x9, 0x8, 0xA, 0xF, 0x0, 0x5, 0x2, 0x6, 0xC, 0xB, 0x4, 0xD, 0x1},
    {0xE, 0x4, 0x6, 0x2, 0xB, 0x3, 0xD, 0x8, 0xC, 0xF, 0x5, 0xA, 0x0, 0x7, 0x1, 0x9},
    {0xE, 0x7, 0xA, 0xC, 0xD, 0x1, 0x3, 0x9, 0x0, 0x2, 0xB, 0x4, 0xF, 0x8, 0x5, 0x6},
    {0xB, 0x5, 0x1, 0x9, 0x8, 0xD, 0xF, 0x0, 0xE, 0x4, 0x2, 0x3, 0xC, 0x7, 0xA, 0x6},
    {0x3, 0xA, 0xD, 0xC, 0x1, 0x2, 0x0, 0xB, 0x7, 0x5, 0x9, 0x4, 0x8, 0xF, 0xE, 0x6},
    {0x1, 0xD, 0x2, 0x9, 0x7, 0xA, 0x6, 0x0, 0x8, 0xC, 0x4, 0x5, 0xF, 0x3, 0xB, 0xE},
    {0xB, 0xA, 0xF, 0x5, 0x0, 0xC, 0xE, 0x8, 0x6, 0x2, 0x3, 0x9, 0x1, 0x7, 0xD, 0x4},
};

// The boxes folded into one table per byte position: the entry for byte value v of byte k holds, in byte k
// and nowhere else, the two boxes of that byte applied to the halves of v. A round then needs four look-ups
// and an OR and no shifting or masking of box outputs.
using ByteTable = std::array<quint32, 256>;

constexpr std::array<ByteTable, 4> makeTables() {
    std::array<ByteTable, 4> tables{};
    for (int k = 0; k < 4; ++k)
        for (int v = 0; v < 256; ++v)
            tables[k][v] = quint32(Boxes[2 * k][v & 0xF] | Boxes[2 * k + 1][v >> 4] << 4) << (8 * k);
    return tables;
}

alignas(64) constexpr std::array<ByteTable, 4> Tables = makeTables();

using KeyOrder = std::array<std::uint8_t, 32>;
constexpr KeyOrder EncodeOrder = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7,
                                  0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr KeyOrder DecodeOrder = {0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0,
                                  7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0};

using RoundKeys = std::array<quint32, 32>;

RoundKeys roundKeys(const TCoder::TKey& key, const KeyOrder& order) {
    RoundKeys keys;
    for (int round = 0; round < 32; ++round)
        keys[round] = key[order[round]];
    return keys;
}

inline quint32 substituteAndRotate(quint32 s) {
    s = Tables[0][s & 0xFF] | Tables[1][(s >> 8) & 0xFF] | Tables[2][(s >> 16) & 0xFF] | Tables[3][s >> 24];
    return std::rotl(s, 11);
}

// Where the words of blocks are read and written: arrays of words, or text whose bytes make the words
// little-endian. Encode reads its whole blocks straight from the text and Decode writes straight into it, so
// neither needs a word array in between.
struct Words {
    using Pointer = quint32*;
    using ConstPointer = const quint32*;
    static quint32 load(ConstPointer base, qsizetype word) { return base[word]; }
    static void store(Pointer base, qsizetype word, quint32 value) { base[word] = value; }
    static Pointer advance(Pointer base, qsizetype blocks) { return base + 2 * blocks; }
    static ConstPointer advance(ConstPointer base, qsizetype blocks) { return base + 2 * blocks; }
};

struct TextBytes {
    using Pointer = char*;
    using ConstPointer = const char*;
    static quint32 load(ConstPointer base, qsizetype word) {
        return qFromLittleEndian<quint32>(base + 4 * word);
    }
    static void store(Pointer base, qsizetype word, quint32 value) {
        qToLittleEndian(value, base + 4 * word);
    }
    static Pointer advance(Pointer base, qsizetype blocks) { return base + 8 * blocks; }
    static ConstPointer advance(ConstPointer base, qsizetype blocks) { return base + 8 * blocks; }
};

// Lanes blocks at once: the blocks are independent, and interleaving their rounds keeps the table look-ups of
// several blocks in flight instead of waiting on one block's chain of rounds. All words are read before any
// is written, so source and target may be the same.
template <int Lanes, typename Source, typename Target>
inline void cryptBlocks(const RoundKeys& keys, typename Source::ConstPointer source,
                        typename Target::Pointer target) {
    quint32 n1[Lanes];
    quint32 n2[Lanes];
    for (int i = 0; i < Lanes; ++i) {
        n1[i] = Source::load(source, 2 * i);
        n2[i] = Source::load(source, 2 * i + 1);
    }
    // Two rounds per step: instead of exchanging the halves after each round, the halves swap names, so after
    // an even number of rounds n1 and n2 are N1 and N2 again. The lanes are unrolled so that they live in
    // registers at every optimisation level.
    for (int round = 0; round < 32; round += 2) {
#pragma GCC unroll 8
        for (int i = 0; i < Lanes; ++i)
            n2[i] ^= substituteAndRotate(n1[i] + keys[round]);
#pragma GCC unroll 8
        for (int i = 0; i < Lanes; ++i)
            n1[i] ^= substituteAndRotate(n2[i] + keys[round + 1]);
    }
    // The last round keeps its result in N2 and leaves N1 as it was: the exchange of that round is undone.
    for (int i = 0; i < Lanes; ++i) {
        Target::store(target, 2 * i, n2[i]);
        Target::store(target, 2 * i + 1, n1[i]);
    }
}

// Eight lanes measured fastest on x86-64 (two, four and sixteen were slower): enough independent work to
// hide the look-ups' latency without spilling the halves out of registers too often.
template <typename Source = Words, typename Target = Words>
void cryptAll(const RoundKeys& keys, typename Source::ConstPointer source, qsizetype count,
              typename Target::Pointer target) {
    constexpr int Lanes = 8;
    qsizetype block = 0;
    for (; block + Lanes <= count; block += Lanes)
        cryptBlocks<Lanes, Source, Target>(keys, Source::advance(source, block),
                                           Target::advance(target, block));
    for (; block < count; ++block)
        cryptBlocks<1, Source, Target>(keys, Source::advance(source, block), Target::advance(target, block));
}

void cryptChecked(const TCoder::TKey& key, const KeyOrder& order, std::span<const quint32> source, int count,
                  std::span<quint32> target) {
    if (count <= 0)
        return;
    const size_t words = 2 * size_t(count);
    if (source.size() < words || target.size() < words)
        throw std::out_of_range("TCoder: fewer words than the block count needs");
    cryptAll(roundKeys(key, order), source.data(), count, target.data());
}

qsizetype blockCount(qsizetype length) {
    return length / 8 + (length % 8 != 0 ? 1 : 0);
}

int hexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

} // namespace

TCoder::TCoder() : key_(KeyFromHex(settings::string(settings::keys::CipherKey))) {}

TCoder::TCoder(const TKey& key) : key_(key) {}

TCoder::TKey TCoder::KeyFromHex(const QString& hex) {
    // The value is a secret: the message names the setting, never what it holds.
    const auto invalid = [] {
        return std::runtime_error(std::string("The setting ") + settings::keys::CipherKey +
                                  " must hold the 256-bit script key as 64 hexadecimal digits.");
    };
    const QString digits = hex.trimmed();
    if (digits.size() != 64)
        throw invalid();
    TKey key{};
    for (int byte = 0; byte < 32; ++byte) {
        const int high = hexDigit(digits[2 * byte]);
        const int low = hexDigit(digits[2 * byte + 1]);
        if (high < 0 || low < 0)
            throw invalid();
        key[byte / 4] |= quint32(high << 4 | low) << (8 * (byte % 4));
    }
    return key;
}

TLongCodeArray TCoder::Encode(const QByteArray& text) const {
    const RoundKeys keys = roundKeys(key_, EncodeOrder);
    const qsizetype whole = text.size() / 8;
    TLongCodeArray codes(2 * size_t(blockCount(text.size())));
    cryptAll<TextBytes, Words>(keys, text.constData(), whole, codes.data());
    if (text.size() % 8 != 0) {
        // The last, zero-filled block.
        TLongCodeArray last = TextToCodes(text.mid(8 * whole));
        cryptAll(keys, last.data(), 1, codes.data() + 2 * whole);
    }
    return codes;
}

QByteArray TCoder::Decode(std::span<const quint32> codes) const {
    const qsizetype blocks = qsizetype(codes.size() / 2);
    QByteArray text(8 * blocks, Qt::Uninitialized);
    cryptAll<Words, TextBytes>(roundKeys(key_, DecodeOrder), codes.data(), blocks, text.data());
    return text;
}

void TCoder::CutAtZero(QByteArray& text) {
    const qsizetype zero = text.indexOf('\0');
    if (zero >= 0)
        text.truncate(zero);
}

TLongCodeArray TCoder::TextToCodes(const QByteArray& text) {
    const qsizetype length = text.size();
    TLongCodeArray codes(2 * size_t(blockCount(length)), 0);
    const qsizetype whole = length / 4;
    if (whole > 0)
        qFromLittleEndian<quint32>(text.constData(), whole, codes.data());
    for (qsizetype i = 4 * whole; i < length; ++i)
        codes[size_t(whole)] |= quint32(static_cast<unsigned char>(text[i])) << (8 * (i % 4));
    return codes;
}

QByteArray TCoder::CodesToText(std::span<const quint32> codes) {
    QByteArray text(qsizetype(4 * codes.size()), Qt::Uninitialized);
    if (!codes.empty())
        qToLittleEndian<quint32>(codes.data(), qsizetype(codes.size()), text.data());
    return text;
}

void TCoder::EncodeBlocks(const TKey& key, std::span<const quint32> source, int count,
                          std::span<quint32> target) {
    cryptChecked(key, EncodeOrder, source, count, target);
}

void TCoder::DecodeBlocks(const TKey& key, std::span<const quint32> source, int count,
                          std::span<quint32> target) {
    cryptChecked(key, DecodeOrder, source, count, target);
}

void TCoder::EncodeBlock(const TKey& key, quint32& N1, quint32& N2) {
    quint32 block[2] = {N1, N2};
    cryptBlocks<1, Words, Words>(roundKeys(key, EncodeOrder), block, block);
    N1 = block[0];
    N2 = block[1];
}

void TCoder::DecodeBlock(const TKey& key, quint32& N1, quint32& N2) {
    quint32 block[2] = {N1, N2};
    cryptBlocks<1, Words, Words>(roundKeys(key, DecodeOrder), block, block);
    N1 = block[0];
    N2 = block[1];
}
