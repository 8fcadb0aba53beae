#pragma once

// Byte-level pieces of the TDS protocol used by the test server: a bounds-checked reader, a writer, and the
// encoding of column values and decoding of procedure-call parameters.

#include "TdsTestServer.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <stdexcept>

namespace tdstest::wire {

// Anything a peer sent that cannot be what it claims to be; the connection that sent it is closed.
struct ProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace token {
inline constexpr quint8 ReturnStatus = 0x79;
inline constexpr quint8 ColMetadata = 0x81;
inline constexpr quint8 Error = 0xAA;
inline constexpr quint8 Info = 0xAB;
inline constexpr quint8 ReturnValue = 0xAC;
inline constexpr quint8 LoginAck = 0xAD;
inline constexpr quint8 Row = 0xD1;
inline constexpr quint8 EnvChange = 0xE3;
inline constexpr quint8 Done = 0xFD;
inline constexpr quint8 DoneProc = 0xFE;
inline constexpr quint8 DoneInProc = 0xFF;
} // namespace token

namespace done {
inline constexpr quint16 Final = 0x00;
inline constexpr quint16 More = 0x01;
inline constexpr quint16 Error = 0x02;
inline constexpr quint16 Count = 0x10;
inline constexpr quint16 Attention = 0x20;
} // namespace done

// The collation the server reports: Cyrillic_General_CI_AS.
inline constexpr char Collation[5] = {0x19, 0x04, char(0xD0), 0x00, 0x00};

class Reader {
public:
    explicit Reader(const QByteArray& data) : m_data(data) {}

    qsizetype pos() const { return m_pos; }
    qsizetype remaining() const { return m_data.size() - m_pos; }
    bool atEnd() const { return m_pos >= m_data.size(); }
    void seek(qsizetype pos);
    void skip(qsizetype n);

    quint8 u8();
    quint16 u16();
    quint32 u32();
    quint64 u64();
    QByteArray bytes(qsizetype n);
    QString ucs2(qsizetype chars);
    QString bVarchar(); // 1-byte character count

private:
    const char* take(qsizetype n);
    const QByteArray& m_data;
    qsizetype m_pos = 0;
};

class Writer {
public:
    void u8(quint8 v) { m_data.append(char(v)); }
    void u16(quint16 v);
    void u32(quint32 v);
    void u64(quint64 v);
    void u32be(quint32 v);
    void bytes(const QByteArray& b) { m_data.append(b); }
    void bytes(const char* p, qsizetype n) { m_data.append(p, n); }
    void ucs2(const QString& s);
    void bVarchar(const QString& s);  // 1-byte character count, truncated to 255 characters
    void usVarchar(const QString& s); // 2-byte character count, truncated to 65535 characters
    qsizetype size() const { return m_data.size(); }
    void patchU16(qsizetype at, quint16 v);
    const QByteArray& data() const { return m_data; }

private:
    QByteArray m_data;
};

QString decodeUcs2(const char* p, qsizetype chars);

// Tokens whose layout depends on the negotiated TDS version.
void writeMessage(Writer& w, quint8 tokenType, const Message& m, quint32 tdsVersion);
void writeDone(Writer& w, quint8 tokenType, quint16 status, quint16 curCmd, quint64 rowCount,
               quint32 tdsVersion);
void writeEnvChange(Writer& w, quint8 type, const QString& newValue, const QString& oldValue);
void writeEnvChangeBytes(Writer& w, quint8 type, const QByteArray& newValue, const QByteArray& oldValue);
void writeResultSet(Writer& w, const ResultSet& rs, quint32 tdsVersion);
void writeIntReturnValue(Writer& w, quint16 ordinal, const QString& name, qint32 value, quint32 tdsVersion);

// One procedure-call parameter: its name, whether it is an output parameter, and its value.
struct Param {
    QString name;
    bool output = false;
    QVariant value;
};
Param readParam(Reader& r, quint32 tdsVersion);

} // namespace tdstest::wire
