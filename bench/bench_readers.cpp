// The readers of whole input files, hives and XML documents, on files shaped like the worst cases within
// their limits: hives of 1, 4 and 16 MiB, XML files of 64 KiB, 1 MiB and 16 MiB. Each reader must take time
// in proportion to what it reads: the "per_MiB" column (seconds per MiB read) stays flat from the smallest
// size to the largest.
//
// Build in Release (-DCMAKE_BUILD_TYPE=RelWithDebInfo, without KV_SANITIZE) and run bench_readers. A file
// that fits in the processor's caches reads faster a MiB than one that does not; a reader whose time grows
// with the square of its input shows it as a column that grows about fourfold from one size to the next.
// Instruction counts (valgrind --tool=callgrind, with --benchmark_filter) are the steadier measure on a busy
// machine. The XML rows' "peak_MiB" column is the process's peak resident memory during the row (the kernel's
// high-water mark, reset before the row): the document's memory, the file's and some megabytes of the
// process's own.
//
// Hive shapes (a .reg file as the registry editor writes it, read through a registry object as the
// programs read it):
//   values   many values in one key
//   subkeys  many subkeys of one key, each with a value
//   binary   one long binary value, wrapped over many lines
//   deep     keys 510 levels deep, each line a new branch: the written form lists every key with its full
//            path, hundreds of times the file, so the hive is refused while it is read; the rows measure the
//            refusal (run each alone under /usr/bin/time -v for its peak memory)
// The hive write rows store one value into such a hive and flush it: the whole file is read, changed and
// written again.
//
// XML shapes (loaded as the programs load their configuration and report-definition files). A file is
// loaded, or refused when its nodes would take more than xml::MaxDocumentMemory; the "label" column says
// which, and every row must take at most a few seconds:
//   attributes      elements that each carry xml::MaxAttributes attributes, the most that is read
//   elements        many small elements under the document element
//   nested          elements nested xml::MaxDepth deep, again and again
//   namespaces      many prefixed elements inside 32 levels that each declare xml::MaxAttributes namespaces
//   dense           tiny elements with an attribute each, whose DOM takes hundreds of times the file
//   tinyelements    tiny elements between characters, each character a text node
//   subsetpis       an internal subset of processing instructions, each a node of the DOM
//   wide            tiny elements side by side under the document element
// The shape that is always loaded:
//   text            one element holding a long text
// The shapes that are always refused before Qt's reader reads them:
//   crowded         one element with more attributes than xml::MaxAttributes
//   switched        the same in UTF-16LE, behind an XML declaration in UTF-8 that names UTF-16LE and bytes
//                   that Qt's reader passes over, which hide the element from a scan that reads them
//   attlist         120 attribute defaults declared for an element that is repeated
//   entityelements  an entity of 1000 empty elements, referenced again and again
//   entitytext      an entity of 4000 characters, referenced again and again
//   references      references to an undeclared entity between characters, behind a document type
//                   declaration that names an external subset (Qt's reader would make each a node)
//   deep            one element inside another, far deeper than xml::MaxDepth
//
// Qt's DOM takes memory for every node (some hundred bytes an element, two kilobytes more for an element with
// attributes), and memory that a process takes for the first time costs far more than memory it takes again
// after freeing it. Each iteration therefore hands the memory it freed back to the system, so that every one
// pays for its memory as a program's one load of a file does, at every size.

#include <Registry.h>
#include <XmlDocument.h>

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fstream>
#include <functional>
#include <string>

#include <malloc.h>

namespace {

constexpr qint64 MiB = 1024 * 1024;

QTemporaryDir& folder() {
    static QTemporaryDir dir;
    return dir;
}

// Repeats piece(n) for n = 0, 1, ... between head and tail while the content stays within `size` bytes, the
// readers' limit at 16 MiB.
QByteArray grown(qint64 size, const QByteArray& head, const std::function<QByteArray(int)>& piece,
                 const QByteArray& tail) {
    QByteArray content = head;
    content.reserve(size);
    for (int n = 0;; ++n) {
        const QByteArray next = piece(n);
        if (content.size() + next.size() + tail.size() > size)
            break;
        content += next;
    }
    return content + tail;
}

QByteArray utf16le(const QByteArray& ascii) {
    QByteArray bytes("\xFF\xFE");
    bytes.reserve(2 + 2 * ascii.size());
    for (char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

QByteArray number(int n) {
    return QByteArray::number(n).rightJustified(7, '0');
}

// The hive text, as ASCII, before it is encoded as the registry editor encodes it.
QByteArray hiveText(const QString& shape, qint64 size) {
    const QByteArray head =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench]\r\n";
    // Every character takes two bytes in the file, after its byte-order mark; a write adds a little.
    const qint64 characters = (size - 64 * 1024) / 2;
    if (shape == "values")
        return grown(
            characters, head,
            [](int n) { return "\"Value" + number(n) + "\"=\"data" + number(n) + "\"\r\n"; }, "\r\n");
    if (shape == "subkeys")
        return grown(
            characters, head + "\r\n",
            [](int n) {
                return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\Key" + number(n) +
                       "]\r\n\"Name\"=\"x\"\r\n\r\n";
            },
            QByteArray());
    if (shape == "deep") {
        const QByteArray path = QByteArray("\\k").repeated(registry::MaxKeyDepth - 5);
        return grown(
            characters, head,
            [&](int n) { return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\b" + number(n) + path + "]\r\n"; },
            "\r\n");
    }
    // One value of hex data, 25 bytes to a line, as the editor wraps it.
    return grown(
        characters, head + "\"Blob\"=hex:00,",
        [](int) {
            return QByteArray(
                "01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,\\\r\n  ");
        },
        "ff\r\n\r\n");
}

QString hiveFolder() {
    return folder().filePath("hive");
}

// Puts a hive of the shape and size in the place of the local machine's hive, and returns its path.
QString installHive(const QString& shape, qint64 mib) {
    const QString source = folder().filePath(shape + QString::number(mib) + ".reg");
    if (!QFile::exists(source)) {
        QFile file(source);
        const QByteArray bytes = utf16le(hiveText(shape, mib * MiB));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(source));
    }
    const QString hive = QDir(hiveFolder()).filePath("HKEY_LOCAL_MACHINE.reg");
    QFile::remove(hive);
    if (!QFile::copy(source, hive))
        qFatal("cannot write %s", qPrintable(hive));
    return hive;
}

void perMiB(benchmark::State& state, qint64 bytes) {
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["per_MiB"] = benchmark::Counter(
        double(bytes) / MiB, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A shape that is refused is read up to its refusal; any other must be read.
bool refusedShape(const QString& shape) {
    return shape == "deep";
}

void hiveRead(benchmark::State& state, const QString& shape) {
    const QString path = installHive(shape, state.range(0));
    for (auto _ : state) {
        // A new registry object with none other holding the hive reads the file again.
        registry::Registry reg(registry::RootKey::LocalMachine);
        if (reg.openKeyReadOnly("\\SOFTWARE\\Bench") == refusedShape(shape)) {
            state.SkipWithError(refusedShape(shape) ? "the hive was read, not refused"
                                                    : qPrintable(reg.errorString()));
            return;
        }
        if (!refusedShape(shape))
            benchmark::DoNotOptimize(reg.keyNames().size());
    }
    perMiB(state, QFileInfo(path).size());
}

void hiveWrite(benchmark::State& state, const QString& shape) {
    const QString path = installHive(shape, state.range(0));
    registry::Registry reg(registry::RootKey::LocalMachine);
    if (!reg.openKey("\\SOFTWARE\\Bench", false)) {
        state.SkipWithError(qPrintable(reg.errorString()));
        return;
    }
    for (auto _ : state) {
        reg.writeString("Added", "written by the benchmark");
        reg.flush();
    }
    perMiB(state, QFileInfo(path).size());
}

QByteArray attributes(int first, int count) {
    QByteArray text;
    for (int n = first; n < first + count; ++n)
        text += " a" + QByteArray::number(n) + "=\"" + QByteArray::number(n % 10) + "\"";
    return text;
}

QByteArray utf16leWithoutMark(const QByteArray& ascii) {
    return utf16le(ascii).sliced(2);
}

QByteArray xmlContent(const QString& shape, qint64 size) {
    const QByteArray head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root>\n";
    if (shape == "attributes") {
        const QByteArray element = "<e" + attributes(0, xml::MaxAttributes) + "/>\n";
        return grown(
            size, head, [&](int) { return element; }, "</Root>\n");
    }
    if (shape == "crowded" || shape == "switched") {
        // Attribute names must differ within an element.
        const bool switched = shape == "switched";
        const auto encode = [&](const QByteArray& ascii) {
            return switched ? utf16leWithoutMark(ascii) : ascii;
        };
        QByteArray content = head + "<e";
        if (switched) {
            const QByteArray declaration = "<?xml version=\"1.0\" encoding=\"UTF-16LE\"?>";
            QByteArray skipped = " <!--" + utf16leWithoutMark("<!--");
            skipped += QByteArray(declaration.size() - skipped.size(), ' ');
            content = declaration + skipped + encode("<Root><e");
        }
        const QByteArray tail = encode("/>\n</Root>\n");
        content.reserve(size);
        for (int n = 0;; n += 1000) {
            const QByteArray more = encode(attributes(n, 1000));
            if (content.size() + more.size() + tail.size() > size)
                return content + tail;
            content += more;
        }
    }
    if (shape == "attlist") {
        QByteArray defaults;
        for (int n = 0; n < 120; ++n)
            defaults += " d" + QByteArray::number(n) + " CDATA \"" + QByteArray::number(n) + "\"";
        return grown(
            size, "<!DOCTYPE Root [<!ATTLIST e" + defaults + ">]>\n<Root>\n",
            [](int) { return QByteArray("<e/>\n"); }, "</Root>\n");
    }
    if (shape == "entityelements" || shape == "entitytext") {
        const QByteArray value =
            shape == "entitytext" ? QByteArray(4000, 'x') : QByteArray("<x/>").repeated(1000);
        return grown(
            size, "<!DOCTYPE Root [<!ENTITY e \"" + value + "\">]>\n<Root>\n",
            [](int) { return QByteArray("&e;\n"); }, "</Root>\n");
    }
    if (shape == "dense")
        return grown(
            size, head, [](int) { return QByteArray("<e a=\"\"/>"); }, "</Root>\n");
    if (shape == "references")
        return grown(
            size, "<!DOCTYPE Root SYSTEM \"root.dtd\">\n<Root>", [](int) { return QByteArray("&a;x"); },
            "</Root>\n");
    if (shape == "tinyelements")
        return grown(
            size, head, [](int) { return QByteArray("<a/>x"); }, "</Root>\n");
    if (shape == "subsetpis")
        return grown(
            size, "<!DOCTYPE Root [", [](int) { return QByteArray("<?a?>"); }, "]>\n<Root/>\n");
    if (shape == "wide")
        return grown(
            size, head, [](int) { return QByteArray("<a/>"); }, "</Root>\n");
    if (shape == "deep") {
        const QByteArray tail = "</Root>\n";
        const qint64 levels = (size - head.size() - tail.size()) / 7;
        return head + QByteArray("<a>").repeated(levels) + QByteArray("</a>").repeated(levels) + tail;
    }
    if (shape == "elements")
        return grown(
            size, head, [](int n) { return "<Report guid=\"" + number(n) + "\"/>\n"; }, "</Root>\n");
    if (shape == "text")
        return grown(
            size, head + "<Code>", [](int) { return QByteArray("SELECT Name FROM Reports WHERE Id = 1\n"); },
            "</Code>\n</Root>\n");
    if (shape == "namespaces") {
        QByteArray open;
        QByteArray close;
        for (int level = 0; level < 32; ++level) {
            open += "<n" + QByteArray::number(level);
            for (int n = 0; n < xml::MaxAttributes; ++n)
                open += " xmlns:p" + QByteArray::number(level) + "_" + QByteArray::number(n) + "=\"urn:x\"";
            open += ">\n";
            close.prepend("</n" + QByteArray::number(level) + ">\n");
        }
        return grown(
            size, head + open, [](int) { return QByteArray("<p0_0:e/>\n"); }, close + "</Root>\n");
    }
    // The document element is the first level.
    const QByteArray open = QByteArray("<a>").repeated(xml::MaxDepth - 1);
    const QByteArray close = QByteArray("</a>").repeated(xml::MaxDepth - 1);
    return grown(
        size, head, [&](int) { return open + close + "\n"; }, "</Root>\n");
}

QString xmlFile(const QString& shape, qint64 kib) {
    const QString path = folder().filePath(shape + QString::number(kib) + "k.xml");
    if (!QFile::exists(path)) {
        QFile file(path);
        const QByteArray bytes = xmlContent(shape, kib * 1024);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(path));
    }
    return path;
}

// The process's peak resident memory in MiB since resetPeakMemory(), from the kernel's high-water mark.
double peakMemory() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024;
    return 0;
}

void resetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

enum class Outcome { Loaded, Refused, Bounded };

void xmlLoad(benchmark::State& state, const QString& shape, Outcome expected) {
    const QString path = xmlFile(shape, state.range(0));
    ::malloc_trim(0);
    resetPeakMemory();
    bool loaded = false;
    for (auto _ : state) {
        {
            QDomDocument document;
            try {
                xml::loadDocument(path, document);
                loaded = true;
            } catch (const xml::Error& e) {
                loaded = false;
                if (expected == Outcome::Loaded) {
                    state.SkipWithError(e.what());
                    return;
                }
            }
            if (loaded && expected == Outcome::Refused) {
                state.SkipWithError("the document was loaded, not refused");
                return;
            }
            benchmark::DoNotOptimize(document.documentElement().childNodes().count());
        }
        state.PauseTiming();
        ::malloc_trim(0);
        state.ResumeTiming();
    }
    state.SetLabel(loaded ? "loaded" : "refused");
    state.counters["peak_MiB"] = peakMemory();
    perMiB(state, QFileInfo(path).size());
}

void registerAll() {
    const auto sizes = [](benchmark::internal::Benchmark* b) {
        b->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
    };
    for (const char* shape : {"values", "subkeys", "binary", "deep"}) {
        sizes(benchmark::RegisterBenchmark((std::string("HiveRead/") + shape).c_str(),
                                           [shape](benchmark::State& s) { hiveRead(s, shape); }));
        if (!refusedShape(shape))
            sizes(benchmark::RegisterBenchmark((std::string("HiveWrite/") + shape).c_str(),
                                               [shape](benchmark::State& s) { hiveWrite(s, shape); }));
    }
    // XML files in KiB.
    const auto xmlLoads = [](const char* shape, Outcome expected) {
        benchmark::RegisterBenchmark((std::string("XmlLoad/") + shape).c_str(),
                                     [shape, expected](benchmark::State& s) { xmlLoad(s, shape, expected); })
            ->Arg(64)
            ->Arg(1024)
            ->Arg(16 * 1024)
            ->Unit(benchmark::kMillisecond);
    };
    for (const char* shape :
         {"attributes", "elements", "nested", "namespaces", "dense", "tinyelements", "subsetpis", "wide"})
        xmlLoads(shape, Outcome::Bounded);
    xmlLoads("text", Outcome::Loaded);
    for (const char* shape :
         {"crowded", "switched", "attlist", "entityelements", "entitytext", "references", "deep"})
        xmlLoads(shape, Outcome::Refused);
}

} // namespace

int main(int argc, char** argv) {
    // The run must not depend on the settings of whoever starts it.
    const QString settingsPath = folder().filePath("bench.ini");
    QFile settingsFile(settingsPath);
    const QByteArray settingsText =
        "[Registry]\nLocalMachineFolder=" + QFile::encodeName(hiveFolder()) + "\n";
    if (!QDir().mkpath(hiveFolder()) || !settingsFile.open(QIODevice::WriteOnly) ||
        settingsFile.write(settingsText) != settingsText.size())
        qFatal("cannot write %s", qPrintable(settingsPath));
    settingsFile.close();
    qputenv("KORVELLAN_SETTINGS", QFile::encodeName(settingsPath));
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
