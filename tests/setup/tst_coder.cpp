/*
 * Checks the GOST 28147-89 coder against libgcrypt in ECB mode with the CryptoPro-A boxes, in both
 * directions, for several keys and lengths. Each test function gets its own fresh settings file,
 * so the coder uses its built-in key unless a test writes the CipherKey setting. The helpers move
 * between bytes and the coder's 32-bit words through TCoder's own packing, and zeroFilled pads
 * text to whole 8-byte blocks so libgcrypt sees the same input that Encode enciphers. The
 * remaining tests fix the packing, the output sizes, cutting at the first zero byte, block
 * independence and the count and size rules of the block functions.
 */
#include <Settings.h>
#include <SettingsWriter.h>
#include <uCoder.h>

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <gcrypt.h>

#include <stdexcept>

namespace {

// Object identifier string that libgcrypt takes to select the CryptoPro-A boxes; passed to
// GCRYCTL_SET_SBOX below.
const char* const CryptoProA = "1.2.643.2.2.31.1";
// 64 hex digits, a 32-byte key; keyFromSettings checks that a coder built without a setting
// encodes exactly as one built from this value.
const char* const DefaultKeyHex = "0126b00514b6181c97c18b0ceef3fe5cc322d733ad918789cb1e74cf8b911c56";

// The key as the raw 32 bytes libgcrypt takes; the hex text is ASCII, so toLatin1 loses nothing.
QByteArray keyBytes(const QString& hex) {
    return QByteArray::fromHex(hex.toLatin1());
}

// libgcrypt's GOST 28147-89 in ECB mode with the CryptoPro-A boxes: the reference for the block function, the
// key word order and the byte order. libgcrypt's own default boxes are a test set, so they are named
// explicitly.
QByteArray gcryptEcb(const QByteArray& key, const QByteArray& data, bool encrypt) {
    gcry_cipher_hd_t handle = nullptr;
    if (gcry_cipher_open(&handle, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, 0) != 0)
        qFatal("gcry_cipher_open failed");
    // gcry_cipher_set_sbox is this call, but its macro ends in a semicolon and cannot stand in an expression.
    if (gcry_cipher_ctl(handle, GCRYCTL_SET_SBOX, const_cast<char*>(CryptoProA), 0) != 0 ||
        gcry_cipher_setkey(handle, key.constData(), size_t(key.size())) != 0)
        qFatal("libgcrypt refused the boxes or the key");
    // The output is as long as the input; libgcrypt's ECB runs whole 8-byte blocks, so callers
    // pass zeroFilled text or lengths that are multiples of 8 (64 and 808 below).
    QByteArray out(data.size(), Qt::Uninitialized);
    const gcry_error_t rc = encrypt ? gcry_cipher_encrypt(handle, out.data(), size_t(out.size()),
                                                          data.constData(), size_t(data.size()))
                                    : gcry_cipher_decrypt(handle, out.data(), size_t(out.size()),
                                                          data.constData(), size_t(data.size()));
    // Closed before rc is checked, so the handle is released whether or not the cipher call
    // succeeded.
    gcry_cipher_close(handle);
    if (rc != 0)
        qFatal("libgcrypt failed to run the cipher");
    return out;
}

// Comparing these bytes with libgcrypt's output is only meaningful if CodesToText lays the words
// out in libgcrypt's byte order, which matchesLibgcrypt confirms.
QByteArray wordBytes(const TLongCodeArray& words) {
    return TCoder::CodesToText(words);
}

TLongCodeArray bytesToWords(const QByteArray& bytes) {
    return TCoder::TextToCodes(bytes);
}

// A fixed seed gives the same bytes on every run. With withoutZero the range is 1 to 255 (the
// upper bound is exclusive), so CutAtZero cannot cut inside the text.
QByteArray randomBytes(qsizetype size, quint32 seed, bool withoutZero) {
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes)
        c = char(withoutZero ? random.bounded(1, 256) : random.bounded(256));
    return bytes;
}

// Pads to the next multiple of 8: "GO" (2 bytes) gets (8 - 2) % 8 = 6 zeros; 8 bytes get (8 - 0) %
// 8 = 0, so a full block is not padded again.
QByteArray zeroFilled(QByteArray text) {
    text.append(QByteArray((8 - text.size() % 8) % 8, '\0'));
    return text;
}

} // namespace

class TestCoder : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void matchesLibgcrypt_data();
    void matchesLibgcrypt();
    void decodesWhatLibgcryptEnciphers_data();
    void decodesWhatLibgcryptEnciphers();
    void keyFromSettings();
    void keyWordsAreLittleEndian();
    void invalidKeySetting_data();
    void invalidKeySetting();
    void packing();
    void encodeSizes_data();
    void encodeSizes();
    void roundTripWithoutZeros_data();
    void roundTripWithoutZeros();
    void oddWordIsIgnored();
    void zeroCharacterShortensText();
    void cutAtZero_data();
    void cutAtZero();
    void blocksAreIndependent();
    void manyBlocksAgreeWithOneBlock_data();
    void manyBlocksAgreeWithOneBlock();
    void blocksInPlace();
    void blockCountEdges();
    void blockDecodeInvertsEncode();

private:
    // One directory for the whole run; init puts a separate settings file in it for each test
    // function.
    QTemporaryDir dir_;
};

void TestCoder::initTestCase() {
    // libgcrypt must have its version checked and its initialization marked finished before any
    // cipher is opened.
    QVERIFY(gcry_check_version(nullptr));
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
}

void TestCoder::init() {
    // The file is removed first so that a value written by an earlier run cannot change the key;
    // settings::reload then reads from the new path.
    const QString path = dir_.filePath(QString("coder-%1.ini").arg(QTest::currentTestFunction()));
    QFile::remove(path);
    qputenv("KORVELLAN_SETTINGS", QFile::encodeName(path));
    settings::reload();
}

void TestCoder::matchesLibgcrypt_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("text");
    const QString counting = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    const QString zeros(64, '0');
    QTest::newRow("zero key, zero block") << zeros << QByteArray(8, '\0');
    QTest::newRow("zero key, text") << zeros << QByteArray("SELECT 1");
    QTest::newRow("key 00..1f, zero block") << counting << QByteArray(8, '\0');
    QTest::newRow("key 00..1f, one block") << counting << QByteArray("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
    QTest::newRow("key 00..1f, partial block") << counting << QByteArray("GO");
    QTest::newRow("key 00..1f, 1000 bytes") << counting << randomBytes(1000, 1, false);
    QTest::newRow("default key, statement")
        << DefaultKeyHex << QByteArray("CREATE PROCEDURE RegistrySelect /*WITH ENCRYPTION*/ AS");
    QTest::newRow("default key, cp1251")
        << DefaultKeyHex << QByteArray("\xcf\xf0\xe8\xe2\xe5\xf2, \xec\xe8\xf0!");
    QTest::newRow("all ff key") << QString(64, 'f') << randomBytes(64, 2, false);
    QTest::newRow("random key, 4099 bytes")
        << QString::fromLatin1(randomBytes(32, 3, false).toHex()) << randomBytes(4099, 4, false);
}

void TestCoder::matchesLibgcrypt() {
    QFETCH(QString, key);
    QFETCH(QByteArray, text);
    const TCoder coder(TCoder::KeyFromHex(key));
    const TLongCodeArray codes = coder.Encode(text);
    // Encode pads with zero bytes, so libgcrypt is given the zero-filled text; the comparison is
    // made in hex so a mismatch prints readably.
    QCOMPARE(wordBytes(codes).toHex(), gcryptEcb(keyBytes(key), zeroFilled(text), true).toHex());
}

void TestCoder::decodesWhatLibgcryptEnciphers_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("plain");
    QTest::newRow("key 00..1f") << "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                                << randomBytes(64, 5, false);
    QTest::newRow("default key") << DefaultKeyHex << randomBytes(808, 6, false);
}

void TestCoder::decodesWhatLibgcryptEnciphers() {
    QFETCH(QString, key);
    QFETCH(QByteArray, plain);
    const TCoder coder(TCoder::KeyFromHex(key));
    const QByteArray cipher = gcryptEcb(keyBytes(key), plain, true);
    // The ciphertext is turned into words with TextToCodes, so this also checks that packing and
    // unpacking agree with libgcrypt's byte order.
    QCOMPARE(coder.Decode(bytesToWords(cipher)).toHex(), plain.toHex());
    // And the other way round: libgcrypt deciphers what the coder enciphered.
    QCOMPARE(gcryptEcb(keyBytes(key), wordBytes(coder.Encode(plain)), false).toHex(), plain.toHex());
}

void TestCoder::keyFromSettings() {
    const QByteArray text = "exec RegistrySelectByKey 'BaseVersion'";
    // The built-in default is the product's key.
    QCOMPARE(TCoder().Encode(text), TCoder(TCoder::KeyFromHex(DefaultKeyHex)).Encode(text));
    QCOMPARE(wordBytes(TCoder().Encode(text)).toHex(),
             gcryptEcb(keyBytes(DefaultKeyHex), zeroFilled(text), true).toHex());

    // Upper- and lower-case digits are mixed to show that either case is accepted in the setting.
    const QString other = "FFEEDDCCBBAA99887766554433221100ffeeddccbbaa99887766554433221100";
    settings::setValue(settings::keys::CipherKey, other);
    QCOMPARE(wordBytes(TCoder().Encode(text)).toHex(),
             gcryptEcb(keyBytes(other), zeroFilled(text), true).toHex());
}

void TestCoder::keyWordsAreLittleEndian() {
    const TCoder::TKey key = TCoder::KeyFromHex(DefaultKeyHex);
    // Word 0 is built from the first four key bytes with the first byte as the lowest; word 7 from
    // the last four.
    QCOMPARE(key[0], quint32(0x05b02601));
    QCOMPARE(key[7], quint32(0x561c918b));
}

void TestCoder::invalidKeySetting_data() {
    QTest::addColumn<QString>("value");
    QTest::newRow("empty") << "";
    // The key must be exactly 64 hex digits; 63, 65, a non-hex digit and a blank inside a
    // 64-character value are all refused.
    QTest::newRow("63 digits") << QString(63, 'a');
    QTest::newRow("65 digits") << QString(65, 'a');
    QTest::newRow("not hex") << QString(62, '0') + "0g";
    QTest::newRow("blank inside") << QString(31, '0') + " " + QString(32, '0');
}

void TestCoder::invalidKeySetting() {
    QFETCH(QString, value);
    settings::setValue(settings::keys::CipherKey, value);
    try {
        TCoder coder;
        QFAIL("an invalid key was accepted");
    } catch (const std::runtime_error& e) {
        const QString message = QString::fromUtf8(e.what());
        // The error must name the setting, so the user knows what to correct, but must not repeat
        // the rejected value; an empty or blank value is exempt because it is contained in any
        // message.
        QVERIFY2(message.contains(settings::keys::CipherKey), qPrintable(message));
        if (!value.trimmed().isEmpty())
            QVERIFY2(!message.contains(value), "the message shows the secret");
    }
}

void TestCoder::packing() {
    const TLongCodeArray codes = TCoder::TextToCodes("ABCDEFGHI");
    // Four bytes to a word, lowest byte first ('A' = 0x41 ends up lowest). Nine bytes need three
    // words, and a fourth zero word rounds the count up to a whole block.
    QCOMPARE(codes, (TLongCodeArray{0x44434241, 0x48474645, 0x49, 0}));
    QCOMPARE(TCoder::CodesToText(codes), QByteArray("ABCDEFGHI\0\0\0\0\0\0\0", 16));
    // Bytes count as unsigned: 0xff stays 0xff and is not sign-extended into the upper bits.
    QCOMPARE(TCoder::TextToCodes("\xff\x80"), (TLongCodeArray{0x80ff, 0}));
    QVERIFY(TCoder::TextToCodes(QByteArray()).empty());
    QCOMPARE(TCoder::CodesToText(TLongCodeArray{}), QByteArray());
}

void TestCoder::encodeSizes_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("words");
    QTest::newRow("empty") << 0 << 0;
    // Every started 8-byte block yields two words: 1 to 8 bytes give 2 words, 9 to 16 give 4, 17
    // gives 6, and an empty text gives none.
    QTest::newRow("1") << 1 << 2;
    QTest::newRow("7") << 7 << 2;
    QTest::newRow("8") << 8 << 2;
    QTest::newRow("9") << 9 << 4;
    QTest::newRow("16") << 16 << 4;
    QTest::newRow("17") << 17 << 6;
}

void TestCoder::encodeSizes() {
    QFETCH(int, length);
    QFETCH(int, words);
    const TCoder coder;
    const QByteArray text = randomBytes(length, 7, true);
    const TLongCodeArray codes = coder.Encode(text);
    QCOMPARE(int(codes.size()), words);
    QByteArray decoded = coder.Decode(codes);
    // Decode returns whole blocks, so the padding zeros come back and only CutAtZero restores the
    // original length.
    QCOMPARE(decoded.size(), 4 * words);
    QCOMPARE(decoded.left(length), text);
    QCOMPARE(decoded.mid(length), QByteArray(4 * words - length, '\0'));
    TCoder::CutAtZero(decoded);
    QCOMPARE(decoded, text);
}

void TestCoder::roundTripWithoutZeros_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("ascii") << QByteArray("INSERT INTO Registry VALUES ('BaseVersion', '3.1.0') ");
    QTest::newRow("cp1251") << QByteArray("\xc2\xe5\xf0\xf1\xe8\xff \xe1\xe0\xe7\xfb");
    QTest::newRow("utf-8") << QString("Версия базы данных").toUtf8();
    QTest::newRow("every byte but zero") << [] {
        QByteArray all;
        for (int c = 1; c < 256; ++c)
            all.append(char(c));
        return all;
    }();
    QTest::newRow("long random") << randomBytes(100003, 8, true);
}

void TestCoder::roundTripWithoutZeros() {
    QFETCH(QByteArray, text);
    const TCoder coder;
    QByteArray decoded = coder.Decode(coder.Encode(text));
    TCoder::CutAtZero(decoded);
    QCOMPARE(decoded, text);
}

void TestCoder::oddWordIsIgnored() {
    const TCoder coder;
    TLongCodeArray codes = coder.Encode("12345678");
    const QByteArray two = coder.Decode(codes);
    // Decode uses only complete word pairs, so a trailing single word is dropped, and a lone word
    // decodes to nothing.
    codes.push_back(0xdeadbeef);
    QCOMPARE(coder.Decode(codes), two);
    QCOMPARE(two.size(), 8);
    QCOMPARE(coder.Decode(TLongCodeArray{0x1234}), QByteArray());
    QCOMPARE(coder.Decode(TLongCodeArray{}), QByteArray());
}

void TestCoder::zeroCharacterShortensText() {
    const TCoder coder;
    QByteArray decoded = coder.Decode(coder.Encode(QByteArray("ab\0cd", 5)));
    TCoder::CutAtZero(decoded);
    // Everything from the first zero byte on is lost, including text after it, which is why the
    // round-trip data never contains zero bytes.
    QCOMPARE(decoded, QByteArray("ab"));
}

void TestCoder::cutAtZero_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("no zero") << QByteArray("abc") << QByteArray("abc");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("leading zero") << QByteArray("\0abc", 4) << QByteArray("");
    QTest::newRow("two zeros") << QByteArray("a\0b\0", 4) << QByteArray("a");
}

void TestCoder::cutAtZero() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    TCoder::CutAtZero(text);
    QCOMPARE(text, expected);
}

void TestCoder::blocksAreIndependent() {
    const TCoder coder;
    // Two identical 8-byte blocks give identical cipher words, since each block is enciphered on
    // its own without chaining.
    const TLongCodeArray same = coder.Encode("SELECT 1SELECT 1");
    QCOMPARE(same.size(), size_t(4));
    QCOMPARE(same[0], same[2]);
    QCOMPARE(same[1], same[3]);

    const QByteArray text = "0123456789abcdefghijklmnopqrstuv";
    QByteArray changed = text;
    // Byte 13 lies in block 1 (bytes 8 to 15), so only that block's two words may differ.
    changed[13] = 'X';
    const TLongCodeArray a = coder.Encode(text);
    const TLongCodeArray b = coder.Encode(changed);
    for (int block = 0; block < 4; ++block) {
        const bool equal = a[2 * block] == b[2 * block] && a[2 * block + 1] == b[2 * block + 1];
        QCOMPARE(equal, block != 1);
    }
}

void TestCoder::manyBlocksAgreeWithOneBlock_data() {
    QTest::addColumn<int>("count");
    for (int count : {1, 2, 3, 4, 5, 7, 8, 9, 13})
        QTest::newRow(qPrintable(QString::number(count))) << count;
}

void TestCoder::manyBlocksAgreeWithOneBlock() {
    QFETCH(int, count);
    const TCoder::TKey key = TCoder::KeyFromHex(DefaultKeyHex);
    const TLongCodeArray source = bytesToWords(randomBytes(8 * count, 9, false));
    TLongCodeArray many(source.size());
    // The block functions must give the same words as EncodeBlock applied pair by pair, and
    // DecodeBlocks must restore the source.
    TCoder::EncodeBlocks(key, source, count, many);
    TLongCodeArray back(source.size());
    TCoder::DecodeBlocks(key, many, count, back);
    QCOMPARE(back, source);
    for (int block = 0; block < count; ++block) {
        quint32 n1 = source[2 * block];
        quint32 n2 = source[2 * block + 1];
        TCoder::EncodeBlock(key, n1, n2);
        QCOMPARE(many[2 * block], n1);
        QCOMPARE(many[2 * block + 1], n2);
    }
}

void TestCoder::blocksInPlace() {
    const TCoder::TKey key = TCoder::KeyFromHex(DefaultKeyHex);
    const TLongCodeArray source = bytesToWords(randomBytes(8 * 11, 10, false));
    TLongCodeArray apart(source.size());
    TCoder::EncodeBlocks(key, source, 11, apart);
    TLongCodeArray inPlace = source;
    // Source and target may be the same vector: each block is read before its words are
    // overwritten.
    TCoder::EncodeBlocks(key, inPlace, 11, inPlace);
    QCOMPARE(inPlace, apart);
}

void TestCoder::blockCountEdges() {
    const TCoder::TKey key = TCoder::KeyFromHex(DefaultKeyHex);
    const TLongCodeArray source{1, 2, 3, 4};
    TLongCodeArray target{7, 7, 7, 7};
    // A block count of zero or below writes nothing.
    TCoder::EncodeBlocks(key, source, 0, target);
    TCoder::DecodeBlocks(key, source, -3, target);
    QCOMPARE(target, (TLongCodeArray{7, 7, 7, 7}));
    // Only the blocks counted are touched.
    TCoder::EncodeBlocks(key, source, 1, target);
    QCOMPARE(target[2], quint32(7));
    QCOMPARE(target[3], quint32(7));
    // Three blocks need six words but the source has four, so it throws instead of reading past
    // the end; a three-word target is likewise too short for two blocks.
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, TCoder::EncodeBlocks(key, source, 3, target));
    TLongCodeArray shortTarget(3);
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, TCoder::DecodeBlocks(key, source, 2, shortTarget));
}

void TestCoder::blockDecodeInvertsEncode() {
    const TCoder::TKey key =
        TCoder::KeyFromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    quint32 n1 = 0x01234567;
    quint32 n2 = 0x89abcdef;
    TCoder::EncodeBlock(key, n1, n2);
    // Enciphering must change at least one word; otherwise the round trip below would pass without
    // doing anything.
    QVERIFY(n1 != 0x01234567 || n2 != 0x89abcdef);
    TCoder::DecodeBlock(key, n1, n2);
    QCOMPARE(n1, quint32(0x01234567));
    QCOMPARE(n2, quint32(0x89abcdef));
}

QTEST_APPLESS_MAIN(TestCoder)
#include "tst_coder.moc"
