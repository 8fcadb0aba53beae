#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <array>
#include <span>
#include <vector>

// The cipher words of one script line, or its plain words before enciphering.
using TLongCodeArray = std::vector<quint32>;

// The script cipher: GOST 28147-89 in simple replacement mode (every 64-bit block enciphered on its own) with
// the substitution boxes of id-Gost28147-89-CryptoPro-A-ParamSet (RFC 4357), over 8-bit text packed into
// 32-bit words and zero-filled to whole 8-byte blocks.
//
// Text is taken and given back byte for byte, in whatever code page it was written. Byte i of a text goes to
// bits 8*(i mod 4) of word i div 4; block k is word 2k (N1) and word 2k+1 (N2). On bytes, one block is
// therefore exactly what libgcrypt's GOST 28147-89 in ECB mode makes of the same 8 bytes with the same boxes
// and key.
//
// The key is the setting Cipher/Key: 64 hexadecimal digits, the 32 key bytes in order. Key word Ki (i = 0..7)
// is bytes 4i to 4i+3 read little-endian (byte 4i in bits 0-7), the way libgcrypt takes a 256-bit GOST key.
// Scripts enciphered with one key can be read only with the same key.
//
// The object holds nothing but the key, so it may serve any number of lines on any thread.
class TCoder {
public:
    using TKey = std::array<quint32, 8>;

    // Takes the key from the settings; throws std::runtime_error when the setting is not 64 hexadecimal
    // digits.
    TCoder();
    explicit TCoder(const TKey& key);

    // The key words of 64 hexadecimal digits (blanks around them are ignored); throws std::runtime_error.
    static TKey KeyFromHex(const QString& hex);

    // 2 x B words, B the number of started 8-byte blocks of the text.
    TLongCodeArray Encode(const QByteArray& text) const;
    // 8 x (W div 2) characters with the zero fill still in them; an odd last word is ignored.
    QByteArray Decode(std::span<const quint32> codes) const;
    // Cuts the text before its first zero character.
    static void CutAtZero(QByteArray& text);

    static TLongCodeArray TextToCodes(const QByteArray& text);
    static QByteArray CodesToText(std::span<const quint32> codes);

    // Target blocks 0 to count-1 become the enciphered (deciphered) source blocks; a count of 0 or less does
    // nothing. Source and target may be the same array. Throws std::out_of_range when either array is shorter
    // than 2 x count words.
    static void EncodeBlocks(const TKey& key, std::span<const quint32> source, int count,
                             std::span<quint32> target);
    static void DecodeBlocks(const TKey& key, std::span<const quint32> source, int count,
                             std::span<quint32> target);

    static void EncodeBlock(const TKey& key, quint32& N1, quint32& N2);
    static void DecodeBlock(const TKey& key, quint32& N1, quint32& N2);

private:
    TKey key_;
};
