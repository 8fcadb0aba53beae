// Throughput of the script cipher and of the encoded script files, side by side with the GOST 28147-89 ECB of
// libgcrypt (same boxes, same key) and of Crypto++ (its own fixed boxes) on the same data.
//
// Build in Release (-DCMAKE_BUILD_TYPE=Release, without KV_SANITIZE) and run bench_scripts; the
// "bytes_per_second" column compares the cipher rows, "items_per_second" counts script lines for the file
// rows.

#include <Connection.h>
#include <MessageBox.h>
#include <SettingsWriter.h>
#include <TdsTestServer.h>
#include <uCoder.h>
#include <uSQLTools.h>
#include <uScriptFiles.h>

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <cryptopp/gost.h>
#include <cryptopp/modes.h>
#include <gcrypt.h>

#include <memory>

namespace {

// 1 MiB of text, a multiple of GOST's 8-byte block, so the libraries' ECB calls can take the whole
// buffer in one call with nothing left over.
constexpr qsizetype TextSize = 1 << 20;
// With a GO on every 100th line, the 100,000 lines hold 1,000 GO lines and 99,000 statements,
// which makes 1,000 batches; the script without GO has all 100,000 statements.
constexpr int ScriptLines = 100000;
constexpr int LinesPerBatch = 100;
// 64 hex digits give 32 key bytes. TCoder::KeyFromHex and keyBytes() both read this string, so
// every cipher row uses the same key.
const char* const KeyHex = "0126b00514b6181c97c18b0ceef3fe5cc322d733ad918789cb1e74cf8b911c56";

const QByteArray& keyBytes() {
    // This is a function-local static, so it is decoded once and shared by the libgcrypt and
    // Crypto++ rows.
    static const QByteArray key = QByteArray::fromHex(KeyHex);
    return key;
}

// Printable text, as script lines are.
const QByteArray& text() {
    // The data is built once. The fixed seed 42 makes it the same on every run, so throughput can
    // be compared between runs.
    static const QByteArray data = [] {
        QRandomGenerator random(42);
        QByteArray bytes(TextSize, Qt::Uninitialized);
        for (char& c : bytes)
            c = char(random.bounded(32, 127));
        return bytes;
    }();
    return data;
}

void BM_TCoder_Encode(benchmark::State& state) {
    // The coder is built before the loop, so only Encode is timed.
    const TCoder coder(TCoder::KeyFromHex(KeyHex));
    for (auto _ : state) {
        TLongCodeArray codes = coder.Encode(text());
        benchmark::DoNotOptimize(codes.data());
    }
    state.SetBytesProcessed(state.iterations() * TextSize);
}

void BM_TCoder_Decode(benchmark::State& state) {
    const TCoder coder(TCoder::KeyFromHex(KeyHex));
    // The codes are produced once before the loop, so each iteration times only the Decode of the
    // same 1 MiB.
    const TLongCodeArray codes = coder.Encode(text());
    for (auto _ : state) {
        QByteArray plain = coder.Decode(codes);
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(state.iterations() * TextSize);
}

void gcrypt(benchmark::State& state, bool encrypt) {
    gcry_cipher_hd_t handle = nullptr;
    // A failure to open the cipher, select the boxes or set the key skips the row, so an
    // unconfigured handle is never timed. The boxes are selected before the key is set.
    if (gcry_cipher_open(&handle, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, 0) != 0 ||
        gcry_cipher_ctl(handle, GCRYCTL_SET_SBOX, const_cast<char*>("1.2.643.2.2.31.1"), 0) != 0 ||
        gcry_cipher_setkey(handle, keyBytes().constData(), size_t(keyBytes().size())) != 0) {
        state.SkipWithError("libgcrypt refused GOST 28147-89 with the CryptoPro-A boxes");
        return;
    }
    // One output buffer serves all iterations. Decryption also runs over the printable text rather
    // than over ciphertext.
    QByteArray out(TextSize, Qt::Uninitialized);
    for (auto _ : state) {
        if (encrypt)
            gcry_cipher_encrypt(handle, out.data(), size_t(TextSize), text().constData(), size_t(TextSize));
        else
            gcry_cipher_decrypt(handle, out.data(), size_t(TextSize), text().constData(), size_t(TextSize));
        benchmark::DoNotOptimize(out.data());
    }
    // The handle is closed here only when the row was not skipped; the skip path returns before
    // this line.
    gcry_cipher_close(handle);
    state.SetBytesProcessed(state.iterations() * TextSize);
}

void BM_libgcrypt_Encrypt(benchmark::State& state) {
    gcrypt(state, true);
}
void BM_libgcrypt_Decrypt(benchmark::State& state) {
    gcrypt(state, false);
}

template <typename Mode> void cryptopp(benchmark::State& state) {
    // Mode is a Crypto++ GOST ECB encryption or decryption type. It is keyed once with the same 32
    // bytes.
    Mode mode(reinterpret_cast<const CryptoPP::byte*>(keyBytes().constData()), size_t(keyBytes().size()));
    QByteArray out(TextSize, Qt::Uninitialized);
    for (auto _ : state) {
        mode.ProcessData(reinterpret_cast<CryptoPP::byte*>(out.data()),
                         reinterpret_cast<const CryptoPP::byte*>(text().constData()), size_t(TextSize));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * TextSize);
}

void BM_CryptoPP_Encrypt(benchmark::State& state) {
    cryptopp<CryptoPP::ECB_Mode<CryptoPP::GOST>::Encryption>(state);
}
void BM_CryptoPP_Decrypt(benchmark::State& state) {
    cryptopp<CryptoPP::ECB_Mode<CryptoPP::GOST>::Decryption>(state);
}

// A plain script of ScriptLines lines: statements of a few dozen characters, indented, with a GO line after
// every LinesPerBatch - 1 statements.
struct Scripts {
    // All four script files live in this folder and are removed with it.
    QTemporaryDir dir;
    QString plain;
    QString encoded;
    QString encodedWithoutGo;

    Scripts() {
        plain = dir.filePath("script.sql");
        encoded = dir.filePath("script.kvs");
        encodedWithoutGo = dir.filePath("nogo.kvs");
        QByteArray withGo;
        QByteArray withoutGo;
        for (int line = 1; line <= ScriptLines; ++line) {
            const QByteArray statement = "    INSERT INTO Registry (RegKey, value) VALUES ('Key" +
                                         QByteArray::number(line) + "', 'Value')\r\n";
            withGo += line % LinesPerBatch == 0 ? QByteArray("GO\r\n") : statement;
            withoutGo += statement;
        }
        const QString plainWithoutGo = dir.filePath("nogo.sql");
        write(plain, withGo);
        write(plainWithoutGo, withoutGo);
        // Every file row needs both encoded scripts, so a failed encoding ends the process.
        if (!EncodeScriptFile(plain, encoded) || !EncodeScriptFile(plainWithoutGo, encodedWithoutGo))
            qFatal("the scripts could not be encoded");
    }

    static void write(const QString& name, const QByteArray& content) {
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(name));
    }
};

// Built on first call only, so a run filtered to the cipher rows never writes the scripts.
Scripts& scripts() {
    static Scripts instance;
    return instance;
}

void BM_EncodeScriptFile(benchmark::State& state) {
    // The same target is written again on every iteration.
    const QString target = scripts().dir.filePath("bench.kvs");
    for (auto _ : state) {
        if (!EncodeScriptFile(scripts().plain, target)) {
            state.SkipWithError("EncodeScriptFile failed");
            return;
        }
    }
    // Items are script lines, 100,000 per iteration, so items_per_second reads as lines per
    // second.
    state.SetItemsProcessed(state.iterations() * ScriptLines);
}

// The runner's own work: reading, deciphering and collecting lines, with no GO so nothing is sent.
void BM_ExecuteScriptFile_NoBatches(benchmark::State& state) {
    // The connection is never opened; this row relies on the script sending nothing.
    db::Connection connection;
    for (auto _ : state) {
        if (!ExecuteScriptFile(&connection, scripts().encodedWithoutGo)) {
            state.SkipWithError("ExecuteScriptFile failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * ScriptLines);
}

// The whole run: 1,000 batches through the FreeTDS driver to the TDS test server on 127.0.0.1.
void BM_ExecuteScriptFile_TdsServer(benchmark::State& state) {
    tdstest::TdsTestServer server;
    db::Connection connection;
    int errorCode = 0;
    if (!ConnectToServer(&connection, nullptr, errorCode, true, server.serverName(), QString(), "sa",
                         "bench")) {
        state.SkipWithError("cannot connect to the TDS test server");
        return;
    }
    for (auto _ : state) {
        if (!ExecuteScriptFile(&connection, scripts().encoded)) {
            state.SkipWithError("ExecuteScriptFile failed");
            return;
        }
        // With timing paused, the server drops the 1,000 batches it kept from this run. Its memory
        // then does not grow across iterations, and the clearing is not counted.
        state.PauseTiming();
        server.clearBatches();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * ScriptLines);
}

} // namespace

// The rows are registered as all encryption rows, then all decryption rows, so each TCoder row
// sits next to the library rows it is compared with.
BENCHMARK(BM_TCoder_Encode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_libgcrypt_Encrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CryptoPP_Encrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TCoder_Decode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_libgcrypt_Decrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CryptoPP_Decrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeScriptFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecuteScriptFile_NoBatches)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecuteScriptFile_TdsServer)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The run must not depend on the settings of whoever starts it: defaults only.
    QTemporaryDir settingsDir;
    // The variable is set before settings::reload, so the reload reads the empty temporary file
    // and only defaults apply.
    qputenv("KORVELLAN_SETTINGS", QFile::encodeName(settingsDir.filePath("bench.ini")));
    settings::reload();
    QCoreApplication application(argc, argv);
    // Boxes are recorded instead of shown, so a failing script cannot wait on a dialog.
    ui::testing::interceptBoxes(true);
    // libgcrypt must be initialised by this call before any cipher is opened, and then marked
    // finished.
    if (!gcry_check_version(nullptr))
        return 1;
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    // Initialize takes its own flags out of argv, and any argument left over ends the run with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
