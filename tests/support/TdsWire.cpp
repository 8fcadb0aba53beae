/*
 * Encodes and decodes the parts of the TDS token stream that the test server needs: a
 * bounds-checked Reader and a little-endian Writer over byte arrays, decoders for RPC parameter
 * values, and encoders for messages, DONE, ENVCHANGE, result sets and return values. Every read
 * goes through Reader::take, so a short or inconsistent message raises ProtocolError instead of
 * reading past the buffer. Layouts that differ by protocol version (row counts, line numbers, user
 * types, PLP values) all test atLeast72 on the tdsVersion passed into each call. Tokens with a
 * length prefix are written with a zero placeholder, which patchU16 fills once the body is
 * complete.
 */
#include "TdsWire.h"

#include <QDateTime>
#include <QStringDecoder>
#include <QUuid>
#include <QtEndian>

#include <cstring>

namespace tdstest::wire {

namespace {

// Column and parameter types, as [MS-TDS] numbers them.
namespace type {
constexpr quint8 Image = 0x22;
constexpr quint8 Text = 0x23;
constexpr quint8 Guid = 0x24;
constexpr quint8 VarBinaryLegacy = 0x25;
constexpr quint8 IntN = 0x26;
constexpr quint8 VarCharLegacy = 0x27;
constexpr quint8 BinaryLegacy = 0x2D;
constexpr quint8 CharLegacy = 0x2F;
constexpr quint8 Int1 = 0x30;
constexpr quint8 Bit = 0x32;
constexpr quint8 Int2 = 0x34;
constexpr quint8 DecimalLegacy = 0x37;
constexpr quint8 Int4 = 0x38;
constexpr quint8 DateTime4 = 0x3A;
constexpr quint8 Float4 = 0x3B;
constexpr quint8 Money = 0x3C;
constexpr quint8 DateTime = 0x3D;
constexpr quint8 Float8 = 0x3E;
constexpr quint8 NumericLegacy = 0x3F;
constexpr quint8 Null = 0x1F;
constexpr quint8 NText = 0x63;
constexpr quint8 BitN = 0x68;
constexpr quint8 DecimalN = 0x6A;
constexpr quint8 NumericN = 0x6C;
constexpr quint8 FloatN = 0x6D;
constexpr quint8 MoneyN = 0x6E;
constexpr quint8 DateTimeN = 0x6F;
constexpr quint8 Money4 = 0x7A;
constexpr quint8 Int8 = 0x7F;
constexpr quint8 BigVarBinary = 0xA5;
constexpr quint8 BigVarChar = 0xA7;
constexpr quint8 BigBinary = 0xAD;
constexpr quint8 BigChar = 0xAF;
constexpr quint8 NVarChar = 0xE7;
constexpr quint8 NChar = 0xEF;
} // namespace type

constexpr quint16 MaxLengthPlp = 0xFFFF;
constexpr quint16 NullLength16 = 0xFFFF;
constexpr quint32 NullLength32 = 0xFFFFFFFF;
constexpr quint64 NullPlp = ~quint64(0);
constexpr qsizetype MaxShortChars = 4000;
constexpr qsizetype MaxShortBytes = 8000;
constexpr quint16 ColumnNullable = 0x0001;
constexpr quint16 ColumnUpdateUnknown = 0x0008;
constexpr int TicksPerDay = 300 * 86400;

// Only the top byte counts: Tds72 (0x72090002) >> 24 is 0x72 and passes, while Tds71 (0x71000001)
// gives 0x71 and fails.
bool atLeast72(quint32 tdsVersion) {
    return (tdsVersion >> 24) >= 0x72;
}

// An invalid QVariant and a valid but null one are both treated as SQL NULL, on the way in and on
// the way out.
bool isNull(const QVariant& v) {
    return !v.isValid() || v.isNull();
}

// Day zero of the datetime encoding; day counts on the wire are offsets from this date, in either
// direction.
QDate baseDate() {
    return QDate(1900, 1, 1);
}

// Writes each UTF-16 code unit as two little-endian bytes, so a surrogate pair becomes two units
// and the output is always exactly twice s.size() bytes.
QByteArray encodeUcs2(const QString& s) {
    QByteArray out(s.size() * 2, Qt::Uninitialized);
    char* p = out.data();
    for (QChar c : s) {
        qToLittleEndian<quint16>(c.unicode(), p);
        p += 2;
    }
    return out;
}

// Single-byte text in a parameter is in the code page of its collation; the server speaks Cyrillic and
// Western collations only.
QString decodeSingleByte(const QByteArray& bytes, const QByteArray& collation) {
    // The LCID is taken from the low 20 bits of the collation: bytes 0 and 1 plus the low nibble
    // of byte 2. Without a collation (as for the legacy char types, which pass an empty one) it
    // falls back to 0x0419, whose language bits 0x19 select windows-1251.
    const quint32 lcid = collation.size() >= 3 ? quint8(collation[0]) | quint32(quint8(collation[1])) << 8 |
                                                     quint32(quint8(collation[2]) & 0x0F) << 16
                                               : 0x0419;
    // The low ten bits of the LCID are the primary language, and only the five values listed below
    // select the Cyrillic code page; every other collation is decoded as windows-1252.
    const quint32 language = lcid & 0x3FF;
    const bool cyrillic =
        language == 0x19 || language == 0x22 || language == 0x23 || language == 0x02 || language == 0x2F;
    QStringDecoder decoder(cyrillic ? "windows-1251" : "windows-1252");
    return decoder.decode(bytes);
}

QVariant decodeDateTime(qint32 days, quint32 ticks) {
    // One day holds 300 * 86400 ticks, so a larger time part cannot come from a well-formed value
    // and is rejected rather than rolled into the next day.
    if (ticks >= quint32(TicksPerDay))
        throw ProtocolError("datetime time part out of range");
    // Converts 1/300-second ticks to milliseconds, rounded to the nearest one: 1 tick gives
    // (1000+150)/300 = 3 ms, and 2 ticks give 2150/300 = 7 ms.
    const qint64 ms = (qint64(ticks) * 1000 + 150) / 300;
    return QDateTime(baseDate().addDays(days), QTime::fromMSecsSinceStartOfDay(int(ms)));
}

QVariant decodeMoney(Reader& r, qsizetype len) {
    // Four-byte money is a signed 32-bit count of ten-thousandths.
    if (len == 4)
        return double(qint32(r.u32())) / 10000.0;
    // Eight-byte money sends its high 32 bits first and then the low 32, unlike the plain
    // little-endian order of the 64-bit integers.
    const quint64 high = r.u32();
    const quint64 low = r.u32();
    return double(qint64(high << 32 | low)) / 10000.0;
}

QVariant decodeDecimal(Reader& r, qsizetype len, int scale) {
    // One sign byte plus up to 16 magnitude bytes, which is exactly what the 128-bit accumulator
    // can hold.
    if (len < 2 || len > 17)
        throw ProtocolError("decimal length out of range");
    // A sign byte of 1 means positive; any other value is taken as negative.
    const bool positive = r.u8() == 1;
    unsigned __int128 magnitude = 0;
    const QByteArray digits = r.bytes(len - 1);
    // The magnitude is little-endian, so the loop walks the bytes from the most significant (last)
    // down to the first.
    for (qsizetype i = digits.size() - 1; i >= 0; --i)
        magnitude = magnitude << 8 | quint8(digits[i]);
    QString text;
    // The do-while makes a zero magnitude still produce the digit "0".
    do {
        text.prepend(QChar(u'0' + int(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    // Pads with leading zeros so at least one digit stays before the point: magnitude 5 with scale
    // 2 becomes "5", then "005", then "0.05".
    if (scale > 0) {
        while (text.size() <= scale)
            text.prepend(u'0');
        text.insert(text.size() - scale, u'.');
    }
    if (!positive)
        text.prepend(u'-');
    return text;
}

// len is the actual data length, so one type code can decode several widths (IntN as 1, 2, 4 or 8
// bytes). Any length the type does not allow ends in the ProtocolError after the switch.
QVariant decodeFixed(Reader& r, quint8 t, qsizetype len) {
    switch (t) {
    case type::IntN:
    case type::Int1:
    case type::Int2:
    case type::Int4:
    case type::Int8:
        switch (len) {
        case 1:
            // A one-byte integer is read as unsigned (0 to 255), while two- and four-byte ones are
            // sign-extended.
            return int(r.u8());
        case 2:
            return int(qint16(r.u16()));
        case 4:
            return int(qint32(r.u32()));
        case 8:
            return qlonglong(r.u64());
        }
        break;
    case type::BitN:
    case type::Bit:
        if (len == 1)
            return r.u8() != 0;
        break;
    case type::FloatN:
    case type::Float4:
    case type::Float8:
        // The float is rebuilt from its raw bits with memcpy; a four-byte value is widened to
        // double, so every float parameter arrives as a double.
        if (len == 4) {
            const quint32 bits = r.u32();
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return double(f);
        }
        if (len == 8) {
            const quint64 bits = r.u64();
            double f;
            std::memcpy(&f, &bits, sizeof f);
            return f;
        }
        break;
    case type::MoneyN:
    case type::Money:
    case type::Money4:
        if (len == 4 || len == 8)
            return decodeMoney(r, len);
        break;
    case type::DateTimeN:
    case type::DateTime:
    case type::DateTime4:
        if (len == 8) {
            const qint32 days = qint32(r.u32());
            return decodeDateTime(days, r.u32());
        }
        if (len == 4) {
            // The short form counts days and minutes as unsigned 16-bit values, and each minute is
            // 60 * 300 ticks before the shared conversion.
            const quint16 days = r.u16();
            const quint16 minutes = r.u16();
            if (minutes >= 24 * 60)
                throw ProtocolError("smalldatetime minutes out of range");
            return decodeDateTime(days, quint32(minutes) * 60 * 300);
        }
        break;
    case type::Guid:
        // The first three GUID fields are little-endian integers, while the last eight bytes are
        // kept in wire order.
        if (len == 16) {
            const quint32 d1 = r.u32();
            const quint16 d2 = r.u16();
            const quint16 d3 = r.u16();
            const QByteArray d4 = r.bytes(8);
            return QUuid(d1, d2, d3, quint8(d4[0]), quint8(d4[1]), quint8(d4[2]), quint8(d4[3]),
                         quint8(d4[4]), quint8(d4[5]), quint8(d4[6]), quint8(d4[7]));
        }
        break;
    }
    throw ProtocolError("bad length for a fixed-size parameter value");
}

// A PLP value is a 64-bit total length (all ones for NULL) followed by chunks that each carry a
// 32-bit length, ended by a chunk of length 0. The total itself is not checked against the chunks.
QByteArray readPlp(Reader& r, bool* null) {
    const quint64 total = r.u64();
    *null = total == NullPlp;
    QByteArray data;
    if (*null)
        return data;
    for (;;) {
        const quint32 chunk = r.u32();
        if (chunk == 0)
            break;
        data.append(r.bytes(chunk));
    }
    return data;
}

// Unicode types are decoded as UCS-2, single-byte types with the code page chosen from the
// collation, and any other type (the binary ones) is returned as a QByteArray.
QVariant textValue(quint8 t, const QByteArray& bytes, const QByteArray& collation) {
    switch (t) {
    case type::NVarChar:
    case type::NChar:
    case type::NText:
        if (bytes.size() % 2 != 0)
            throw ProtocolError("odd byte count in UCS-2 text");
        return decodeUcs2(bytes.constData(), bytes.size() / 2);
    case type::BigVarChar:
    case type::BigChar:
    case type::Text:
    case type::VarCharLegacy:
    case type::CharLegacy:
        return decodeSingleByte(bytes, collation);
    default:
        return bytes;
    }
}

// Reads one TYPE_INFO and the value after it. The fixed-size types carry no length and are
// dispatched with their known width; the variable ones read maximum length and actual length,
// where an actual length of 0 means NULL. tdsVersion only decides whether a PLP value is allowed.
QVariant readValue(Reader& r, quint32 tdsVersion) {
    const quint8 t = r.u8();
    switch (t) {
    case type::Null:
        return QVariant();
    case type::Int1:
    case type::Bit:
        return decodeFixed(r, t, 1);
    case type::Int2:
        return decodeFixed(r, t, 2);
    case type::Int4:
    case type::Float4:
    case type::Money4:
    case type::DateTime4:
        return decodeFixed(r, t, 4);
    case type::Int8:
    case type::Float8:
    case type::Money:
    case type::DateTime:
        return decodeFixed(r, t, 8);
    case type::IntN:
    case type::BitN:
    case type::FloatN:
    case type::MoneyN:
    case type::DateTimeN:
    case type::Guid: {
        r.u8(); // maximum length
        const quint8 len = r.u8();
        return len == 0 ? QVariant() : decodeFixed(r, t, len);
    }
    case type::DecimalN:
    case type::NumericN:
    case type::DecimalLegacy:
    case type::NumericLegacy: {
        r.u8(); // maximum length
        r.u8(); // precision
        // Only the scale is used; the precision and the maximum length are read just to keep the
        // reader aligned.
        const int scale = r.u8();
        const quint8 len = r.u8();
        return len == 0 ? QVariant() : decodeDecimal(r, len, scale);
    }
    case type::VarBinaryLegacy:
    case type::BinaryLegacy:
    case type::VarCharLegacy:
    case type::CharLegacy: {
        r.u8(); // maximum length
        const quint8 len = r.u8();
        // These types carry no length for NULL: 0 means NULL.
        return len == 0 ? QVariant() : textValue(t, r.bytes(len), QByteArray());
    }
    case type::BigVarBinary:
    case type::BigBinary:
    case type::BigVarChar:
    case type::BigChar:
    case type::NVarChar:
    case type::NChar: {
        // Large char and binary types use a 16-bit length. A maximum of 0xFFFF marks a PLP (max)
        // value, and an actual length of 0xFFFF marks NULL, so an empty string is still distinct
        // from NULL here.
        const quint16 maxLength = r.u16();
        QByteArray collation;
        if (t != type::BigVarBinary && t != type::BigBinary)
            collation = r.bytes(5);
        if (maxLength == MaxLengthPlp) {
            if (!atLeast72(tdsVersion))
                throw ProtocolError("max-sized value before TDS 7.2");
            bool null = false;
            const QByteArray bytes = readPlp(r, &null);
            return null ? QVariant() : textValue(t, bytes, collation);
        }
        const quint16 len = r.u16();
        if (len == NullLength16)
            return QVariant();
        return textValue(t, r.bytes(len), collation);
    }
    case type::Text:
    case type::NText:
    case type::Image: {
        r.u32(); // maximum length
        QByteArray collation;
        if (t != type::Image)
            collation = r.bytes(5);
        // The text and image types use 32-bit lengths, with all ones meaning NULL.
        const quint32 len = r.u32();
        if (len == NullLength32)
            return QVariant();
        return textValue(t, r.bytes(len), collation);
    }
    }
    throw ProtocolError("unsupported parameter type " + std::to_string(t));
}

// Wide values: nvarchar(max)/varbinary(max) from TDS 7.2, ntext/image before.
bool needsLongType(const ResultSet& rs, int column) {
    // A column becomes long as a whole once any single non-null value is over 4000 characters
    // (text) or 8000 bytes (binary), so every row of that column is then written in the long form.
    // Cells missing from short rows are skipped.
    const Column::Type t = rs.columns[column].type;
    if (t != Column::NVarChar && t != Column::VarBinary)
        return false;
    for (const QVariantList& row : rs.rows) {
        if (column >= row.size() || isNull(row[column]))
            continue;
        if (t == Column::NVarChar ? row[column].toString().size() > MaxShortChars
                                  : row[column].toByteArray().size() > MaxShortBytes)
            return true;
    }
    return false;
}

// Writes the TYPE_INFO that matches writeValue: fixed types as their nullable N variant with a
// fixed width, and text and binary as nvarchar/varbinary, as PLP max types from TDS 7.2 or as
// ntext/image before it when longType is set.
void writeTypeInfo(Writer& w, Column::Type t, bool longType, quint32 tdsVersion) {
    const bool plp = longType && atLeast72(tdsVersion);
    switch (t) {
    case Column::Int:
        w.u8(type::IntN);
        w.u8(4);
        return;
    case Column::BigInt:
        w.u8(type::IntN);
        w.u8(8);
        return;
    case Column::Bit:
        w.u8(type::BitN);
        w.u8(1);
        return;
    case Column::Float:
        w.u8(type::FloatN);
        w.u8(8);
        return;
    case Column::DateTime:
        w.u8(type::DateTimeN);
        w.u8(8);
        return;
    case Column::NVarChar:
    case Column::VarBinary: {
        const bool text = t == Column::NVarChar;
        if (longType && !plp) {
            w.u8(text ? type::NText : type::Image);
            w.u32(text ? 0x7FFFFFFE : 0x7FFFFFFF);
            if (text)
                w.bytes(Collation, sizeof Collation);
            w.u16(0); // table name (TDS 7.1 form)
            return;
        }
        w.u8(text ? type::NVarChar : type::BigVarBinary);
        // A short column announces MaxShortBytes as its byte maximum, for both types; for nvarchar
        // that is 4000 UCS-2 characters.
        w.u16(plp ? MaxLengthPlp : MaxShortBytes);
        if (text)
            w.bytes(Collation, sizeof Collation);
        return;
    }
    }
}

// As PLP it sends the total length, then the whole value as one chunk, then the zero terminator;
// an empty value sends a total of 0 and only the terminator. The older form sends a 16-byte text
// pointer and an 8-byte timestamp, both all zero, then a 32-bit length.
void writeLongBytes(Writer& w, const QByteArray& bytes, bool plp) {
    if (plp) {
        w.u64(quint64(bytes.size()));
        if (!bytes.isEmpty()) {
            w.u32(quint32(bytes.size()));
            w.bytes(bytes);
        }
        w.u32(0);
        return;
    }
    static const char textPointer[16] = {};
    static const char timestamp[8] = {};
    w.u8(sizeof textPointer);
    w.bytes(textPointer, sizeof textPointer);
    w.bytes(timestamp, sizeof timestamp);
    w.u32(quint32(bytes.size()));
    w.bytes(bytes);
}

void writeValue(Writer& w, Column::Type t, bool longType, const QVariant& v, quint32 tdsVersion) {
    const bool null = isNull(v);
    switch (t) {
    case Column::Int:
    case Column::BigInt:
        // Nullable fixed types send their data length first, and a length of 0 stands for NULL.
        if (null) {
            w.u8(0);
        } else if (t == Column::Int) {
            w.u8(4);
            w.u32(quint32(qint32(v.toLongLong())));
        } else {
            w.u8(8);
            w.u64(quint64(v.toLongLong()));
        }
        return;
    case Column::Bit:
        w.u8(null ? 0 : 1);
        if (!null)
            w.u8(v.toBool() ? 1 : 0);
        return;
    case Column::Float:
        if (null) {
            w.u8(0);
        } else {
            const double f = v.toDouble();
            quint64 bits;
            std::memcpy(&bits, &f, sizeof bits);
            w.u8(8);
            w.u64(bits);
        }
        return;
    case Column::DateTime: {
        if (null) {
            w.u8(0);
            return;
        }
        const QDateTime dt =
            v.typeId() == QMetaType::QDate ? QDateTime(v.toDate(), QTime(0, 0)) : v.toDateTime();
        // Milliseconds become ticks rounded to the nearest one, capped at the last tick of the
        // day: 1000 ms gives 300, and 86399999 ms would give 25920000, which the cap turns into
        // 25919999.
        const qint64 ms = dt.time().msecsSinceStartOfDay();
        w.u8(8);
        w.u32(quint32(qint32(baseDate().daysTo(dt.date()))));
        w.u32(quint32(qMin<qint64>((ms * 3 + 5) / 10, TicksPerDay - 1)));
        return;
    }
    case Column::NVarChar:
    case Column::VarBinary: {
        const bool plp = longType && atLeast72(tdsVersion);
        // The NULL form depends on the layout: all ones for PLP, a zero text-pointer length for
        // ntext/image, and a 16-bit 0xFFFF for short values.
        if (null) {
            if (plp)
                w.u64(NullPlp);
            else if (longType)
                w.u8(0);
            else
                w.u16(NullLength16);
            return;
        }
        const QByteArray bytes = t == Column::NVarChar ? encodeUcs2(v.toString()) : v.toByteArray();
        if (longType) {
            writeLongBytes(w, bytes, plp);
        } else {
            // The short form relies on needsLongType having moved any longer value to the long
            // form, so the byte count here fits the 16-bit length.
            w.u16(quint16(bytes.size()));
            w.bytes(bytes);
        }
        return;
    }
    }
}

} // namespace

void Reader::seek(qsizetype pos) {
    // pos may equal the size, which leaves nothing to read rather than failing.
    if (pos < 0 || pos > m_data.size())
        throw ProtocolError("offset outside the message");
    m_pos = pos;
}

void Reader::skip(qsizetype n) {
    take(n);
}

// Every read passes through here; a negative count or one past the end throws before any byte is
// touched, and the position only moves on success.
const char* Reader::take(qsizetype n) {
    if (n < 0 || n > remaining())
        throw ProtocolError("message shorter than its contents claim");
    const char* p = m_data.constData() + m_pos;
    m_pos += n;
    return p;
}

quint8 Reader::u8() {
    return quint8(*take(1));
}
quint16 Reader::u16() {
    return qFromLittleEndian<quint16>(take(2));
}
quint32 Reader::u32() {
    return qFromLittleEndian<quint32>(take(4));
}
quint64 Reader::u64() {
    return qFromLittleEndian<quint64>(take(8));
}

QByteArray Reader::bytes(qsizetype n) {
    const char* p = take(n);
    return QByteArray(p, n);
}

QString Reader::ucs2(qsizetype chars) {
    const char* p = take(chars * 2);
    return decodeUcs2(p, chars);
}

QString Reader::bVarchar() {
    return ucs2(u8());
}

void Writer::u16(quint16 v) {
    char b[2];
    qToLittleEndian(v, b);
    m_data.append(b, 2);
}

void Writer::u32(quint32 v) {
    char b[4];
    qToLittleEndian(v, b);
    m_data.append(b, 4);
}

void Writer::u64(quint64 v) {
    char b[8];
    qToLittleEndian(v, b);
    m_data.append(b, 8);
}

void Writer::u32be(quint32 v) {
    char b[4];
    qToBigEndian(v, b);
    m_data.append(b, 4);
}

void Writer::ucs2(const QString& s) {
    m_data.append(encodeUcs2(s));
}

void Writer::bVarchar(const QString& s) {
    // The length prefix is one byte, so the text is cut to 255 UTF-16 units before it is written.
    const QString t = s.left(255);
    u8(quint8(t.size()));
    ucs2(t);
}

void Writer::usVarchar(const QString& s) {
    // Same as bVarchar but with a 16-bit count, capping at 65535 units.
    const QString t = s.left(65535);
    u16(quint16(t.size()));
    ucs2(t);
}

// Overwrites two bytes that were already written; at must point inside the buffer with two bytes
// to spare.
void Writer::patchU16(qsizetype at, quint16 v) {
    qToLittleEndian(v, m_data.data() + at);
}

// p must hold at least chars * 2 bytes; Reader::ucs2 makes sure of that through take before it
// calls this.
QString decodeUcs2(const char* p, qsizetype chars) {
    QString s(chars, Qt::Uninitialized);
    QChar* out = s.data();
    for (qsizetype i = 0; i < chars; ++i)
        out[i] = QChar(qFromLittleEndian<quint16>(p + 2 * i));
    return s;
}

// Writes an INFO or ERROR token, depending on tokenType. The length is patched in afterwards and
// counts everything after the length field itself. The text is cut to 8000 characters, and the
// line number takes 4 bytes from TDS 7.2 and 2 bytes before it.
void writeMessage(Writer& w, quint8 tokenType, const Message& m, quint32 tdsVersion) {
    w.u8(tokenType);
    const qsizetype lengthAt = w.size();
    w.u16(0);
    w.u32(quint32(m.number));
    w.u8(quint8(m.state));
    w.u8(quint8(m.severity));
    w.usVarchar(m.text.left(8000));
    w.bVarchar(m.server);
    w.bVarchar(m.procedure);
    if (atLeast72(tdsVersion))
        w.u32(quint32(m.line));
    else
        w.u16(quint16(m.line));
    w.patchU16(lengthAt, quint16(w.size() - lengthAt - 2));
}

// The row count is 64 bits from TDS 7.2 and is truncated to 32 bits for older clients.
void writeDone(Writer& w, quint8 tokenType, quint16 status, quint16 curCmd, quint64 rowCount,
               quint32 tdsVersion) {
    w.u8(tokenType);
    w.u16(status);
    w.u16(curCmd);
    if (atLeast72(tdsVersion))
        w.u64(rowCount);
    else
        w.u32(quint32(rowCount));
}

void writeEnvChange(Writer& w, quint8 type, const QString& newValue, const QString& oldValue) {
    w.u8(token::EnvChange);
    const qsizetype lengthAt = w.size();
    w.u16(0);
    w.u8(type);
    w.bVarchar(newValue);
    w.bVarchar(oldValue);
    w.patchU16(lengthAt, quint16(w.size() - lengthAt - 2));
}

// The length covers the type byte, the two one-byte length prefixes and both values.
void writeEnvChangeBytes(Writer& w, quint8 type, const QByteArray& newValue, const QByteArray& oldValue) {
    w.u8(token::EnvChange);
    w.u16(quint16(3 + newValue.size() + oldValue.size()));
    w.u8(type);
    w.u8(quint8(newValue.size()));
    w.bytes(newValue);
    w.u8(quint8(oldValue.size()));
    w.bytes(oldValue);
}

// Writes COLMETADATA and then one ROW token per row, with no DONE of its own. The long-type choice
// is made once per column so that the metadata and every row agree. Missing trailing cells in a
// short row go out as NULL.
void writeResultSet(Writer& w, const ResultSet& rs, quint32 tdsVersion) {
    const int columns = int(rs.columns.size());
    QList<bool> longType(columns);
    for (int c = 0; c < columns; ++c)
        longType[c] = needsLongType(rs, c);

    w.u8(token::ColMetadata);
    w.u16(quint16(columns));
    for (int c = 0; c < columns; ++c) {
        if (atLeast72(tdsVersion))
            w.u32(0); // user type
        else
            w.u16(0);
        w.u16(ColumnNullable | ColumnUpdateUnknown);
        writeTypeInfo(w, rs.columns[c].type, longType[c], tdsVersion);
        w.bVarchar(rs.columns[c].name);
    }
    for (const QVariantList& row : rs.rows) {
        w.u8(token::Row);
        for (int c = 0; c < columns; ++c)
            writeValue(w, rs.columns[c].type, longType[c], c < row.size() ? row[c] : QVariant(), tdsVersion);
    }
}

// The first 4 after IntN is the maximum length in the type info, and the second is the actual
// length of the value that follows.
void writeIntReturnValue(Writer& w, quint16 ordinal, const QString& name, qint32 value, quint32 tdsVersion) {
    w.u8(token::ReturnValue);
    w.u16(ordinal);
    w.bVarchar(name);
    w.u8(0x01); // output parameter
    if (atLeast72(tdsVersion))
        w.u32(0); // user type
    else
        w.u16(0);
    w.u16(ColumnNullable);
    w.u8(type::IntN);
    w.u8(4);
    w.u8(4);
    w.u32(quint32(value));
}

// Reads a parameter name, a status byte whose bit 0 marks an output parameter, and then the typed
// value; any further status bits are ignored.
Param readParam(Reader& r, quint32 tdsVersion) {
    Param p;
    p.name = r.bVarchar();
    p.output = (r.u8() & 0x01) != 0;
    p.value = readValue(r, tdsVersion);
    return p;
}

} // namespace tdstest::wire
