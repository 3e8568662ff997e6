/*
 * Exercises ConfigFile and the SettingsFiles helpers against a real temporary settings folder:
 * each test puts XML and ini files there, builds ConfigFile objects, and checks the tree, the
 * files left in the folder and what reached stderr. Construction reads the XML settings file and
 * takes over the ini, and on destruction a ConfigFile saves when its tree changed or an ini was
 * taken over: it writes a temporary file, flushes it, renames it into place and flushes the
 * folder. Locations is a shared setting, so the fixture sets it before each test and resets it
 * after. FlushSeam, MarkWriting and FailingAllocations inject failed flushes, held leftovers and
 * failed allocations, and MessageLines checks that each message is one prefixed line.
 */
#include "broker/config_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "broker/locations.hpp"
#include "broker/settings_files.hpp"
#include "failing_allocations.hpp"

namespace fs = boost::filesystem;

namespace
{
    // The declaration every written file starts with; tests prepend it to expected text, and some
    // inputs leave it out to show a file is read without it.
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

    // Gives each test a fresh temporary root and a settings folder two levels below it that does
    // not exist yet, so saving also has to create missing parents.
    class ConfigFileTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // mkdtemp replaces the trailing X's in place and creates the folder, so the pattern
            // must be a writable array rather than a string literal.
            char pattern[] = "/tmp/korvo-config-XXXXXX";
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            root = pattern;
            // One level below a parent that does not exist yet, as on a fresh machine.
            folder = root + "/Tarvo/korvo";
            // Set before any ConfigFile is built, since every path the code under test uses is
            // derived from this folder.
            Locations::SetSettingsFolder(folder);
        }

        void TearDown() override
        {
            // Points the settings folder away from the root that is about to be deleted, so
            // nothing after this test uses a removed path.
            Locations::SetSettingsFolder("/usr/share/Tarvo/korvo");
            // The error_code overload keeps a failed removal from throwing out of TearDown.
            boost::system::error_code ec;
            fs::remove_all(root, ec);
        }

        std::string PathOf(const std::string& name) const { return folder + "/" + name; }

        void Put(const std::string& name, const std::string& text) const
        {
            // SetUp leaves the folder missing, so it is created on first use; the temporary stream
            // is flushed and closed at the end of the statement, so the file is complete when Put
            // returns.
            fs::create_directories(folder);
            std::ofstream(PathOf(name), std::ios::binary) << text;
        }

        // Returns nullopt when the file cannot be opened, which lets tests tell a missing file
        // from an empty one.
        std::optional<std::string> Get(const std::string& name) const
        {
            std::ifstream in(PathOf(name), std::ios::binary);
            if (!in)
                return std::nullopt;
            std::ostringstream text;
            text << in.rdbuf();
            return text.str();
        }

        // Gives bare file names; the iterator throws if the folder is missing, so tests call it
        // only after something has created the folder.
        std::set<std::string> FolderContents() const
        {
            std::set<std::string> names;
            for (const auto& entry : fs::directory_iterator(folder))
                names.insert(entry.path().filename().string());
            return names;
        }

        std::string root;
        std::string folder;
    };

    // Puts a flush of the test's own in place of fsync for one test.
    class FlushSeam
    {
    public:
        // The constructor installs the function for the flushes that follow; the destructor passes
        // nullptr to SetSync, and copying is deleted so only one object makes that call.
        explicit FlushSeam(std::function<int(int)> sync) { SettingsFiles::SetSync(std::move(sync)); }
        ~FlushSeam() { SettingsFiles::SetSync(nullptr); }
        FlushSeam(const FlushSeam&) = delete;
        FlushSeam& operator=(const FlushSeam&) = delete;
    };

    // Every settings message is a single line of its own starting with "korvo: ".
    std::vector<std::string> MessageLines(const std::string& captured)
    {
        std::vector<std::string> lines;
        std::istringstream in(captured);
        // getline drops each newline, so the next check looks at the raw text to see that the last
        // message also ended in one.
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        EXPECT_TRUE(captured.empty() || captured.back() == '\n') << captured;
        for (const auto& line : lines)
            EXPECT_EQ(line.rfind("korvo: ", 0), 0u) << line;
        return lines;
    }
}

// With no files the tree is empty, every get returns its default, nothing is printed, and the
// folder is created but left empty.
TEST_F(ConfigFileTest, NoFileGivesDefaultsAndWritesNothing)
{
    testing::internal::CaptureStderr();
    {
        ConfigFile config;
        EXPECT_EQ(config.TreeConst().get("dhcp.timeout", -1), -1);
        EXPECT_FALSE(config.TreeConst().get("server.publish", false));
        EXPECT_TRUE(config.TreeConst().empty());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(FolderContents().empty());
}

TEST_F(ConfigFileTest, ChangedTreeIsWrittenOnOneLineKeepingOtherKeysAndOrder)
{
    Put("korvo.xml", declaration +
        "<server><publish>false</publish><name>  spaced  </name></server>"
        "<!-- kept -->"
        "<dhcp><timeout>5000</timeout>"
        "<assign><mac>02:6b:3d:58:01:02</mac><ip>10.0.0.5</ip></assign>"
        "<assign><mac>02:6b:3d:58:01:03</mac><ip>10.0.0.6</ip></assign></dhcp>");
    ::chmod(PathOf("korvo.xml").c_str(), 0640);

    testing::internal::CaptureStderr();
    {
        ConfigFile config;
        EXPECT_EQ(config.TreeConst().get("dhcp.timeout", -1), 5000);
        EXPECT_EQ(config.TreeConst().get<std::string>("server.name"), "  spaced  ");
        // An existing key is changed in place; a new key is appended after every existing element,
        // while the comment and the spaces inside name are kept.
        config.Tree().put("server.publish", true);
        config.Tree().put("extra.value", 7);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // No line breaks or indentation are added between elements when the tree is written.
    EXPECT_EQ(Get("korvo.xml"), declaration +
        "<server><publish>true</publish><name>  spaced  </name></server>"
        "<!-- kept -->"
        "<dhcp><timeout>5000</timeout>"
        "<assign><mac>02:6b:3d:58:01:02</mac><ip>10.0.0.5</ip></assign>"
        "<assign><mac>02:6b:3d:58:01:03</mac><ip>10.0.0.6</ip></assign></dhcp>"
        "<extra><value>7</value></extra>");
    // Only the settings file remains, so no temporary file was left beside it.
    EXPECT_EQ(FolderContents(), std::set<std::string>{"korvo.xml"});
    struct stat written;
    ASSERT_EQ(::stat(PathOf("korvo.xml").c_str(), &written), 0);
    EXPECT_EQ(written.st_mode & 07777, 0640u);

    // What was written reads back to the same tree.
    ConfigFile again;
    EXPECT_TRUE(again.TreeConst().get("server.publish", false));
    EXPECT_EQ(again.TreeConst().get_child("dhcp").count("assign"), 2u);
}

// A ConfigFile whose tree is never changed writes nothing on destruction, so a reader that
// overlaps a writer cannot undo the writer's save.
TEST_F(ConfigFileTest, ReadersNeverTouchTheFileEvenWhileAWriterOverlaps)
{
    const std::string original = declaration + "<server><name>a</name></server>";
    Put("korvo.xml", original);
    struct stat before;
    ASSERT_EQ(::stat(PathOf("korvo.xml").c_str(), &before), 0);

    {
        ConfigFile reader;
        EXPECT_EQ(reader.TreeConst().get("server.name", std::string()), "a");
    }
    struct stat after;
    ASSERT_EQ(::stat(PathOf("korvo.xml").c_str(), &after), 0);
    // An unchanged inode shows the file was not replaced, not merely rewritten with equal text.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Get("korvo.xml"), original);

    {
        ConfigFile reader;
        {
            ConfigFile writer;
            writer.Tree().put("dhcp.timeout", 100);
        }
        // The reader's tree was read before the writer saved and is not refreshed, yet dropping
        // the reader does not put the old content back, as the check after the block shows.
        EXPECT_EQ(reader.TreeConst().get("dhcp.timeout", -1), -1);
    }
    EXPECT_EQ(Get("korvo.xml"), declaration + "<server><name>a</name></server><dhcp><timeout>100</timeout></dhcp>");
}

TEST_F(ConfigFileTest, IniIsTakenOver)
{
    struct Case
    {
        const char* label;
        std::optional<std::string> xml_before;
        std::string ini;
        std::optional<std::string> xml_after;
    };
    // Traced cases: with no name, or an empty one, the XML is left as it was or never created;
    // "new name over old" replaces the name in place and adds publish after it; "yes" is not a
    // bool, so publish becomes false, as it does when Publish is missing.
    const std::vector<Case> cases = {
        {"name and publish", std::nullopt, "[Server]\nName=lab\nPublish=1\n",
         "<server><publish>true</publish><name>lab</name></server>"},
        {"publish without name", std::nullopt, "[Server]\nPublish=1\n", std::nullopt},
        {"empty name", declaration + "<server><name>old</name></server>", "[Server]\nName=\nPublish=1\n",
         declaration + "<server><name>old</name></server>"},
        {"new name over old", declaration + "<dhcp><timeout>1</timeout></dhcp><server><name>old</name></server>",
         "[Server]\nName=new\nPublish=true\n",
         "<dhcp><timeout>1</timeout></dhcp><server><name>new</name><publish>true</publish></server>"},
        {"publish text that is no bool", std::nullopt, "[Server]\nName=lab\nPublish=yes\n",
         "<server><publish>false</publish><name>lab</name></server>"},
        {"publish missing", std::nullopt, "[Other]\nX=1\n[Server]\nName=lab\n",
         "<server><publish>false</publish><name>lab</name></server>"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        boost::system::error_code ec;
        // Clears what the previous case left, including the folder, which Put creates again.
        fs::remove_all(folder, ec);
        if (c.xml_before)
            Put("korvo.xml", *c.xml_before);
        Put("korvo.ini", c.ini);

        testing::internal::CaptureStderr();
        {
            ConfigFile config;
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        // In every case the ini is gone afterwards, even when nothing was written.
        EXPECT_FALSE(fs::exists(PathOf("korvo.ini")));
        std::optional<std::string> expected = c.xml_after;
        // Expected texts without the declaration get it prepended, so cases that start from an
        // existing file can spell it out in full.
        if (expected && expected->rfind("<?xml", 0) != 0)
            expected = declaration + *expected;
        EXPECT_EQ(Get("korvo.xml"), expected);
    }
}

TEST_F(ConfigFileTest, UnusableFilesAreMovedAsideUnderAFreeNameAndDefaultsUsed)
{
    struct Case
    {
        const char* label;
        std::string name;
        std::string bad_text;
        std::string other_name;   // a good file beside it, which must still be read
        std::string other_text;
        enum { File, Folder, Fifo, LinkToDevice } kind = File;
    };
    std::string too_deep;
    // 65 nested elements, one past the 64 levels the depth test below accepts.
    for (int i = 0; i < 65; ++i)
        too_deep += "<a>";
    for (int i = 0; i < 65; ++i)
        too_deep += "</a>";
    // Well formed, but no settings file is a mebibyte.
    const std::string too_large = declaration + "<server><name>x</name></server><!--" +
                                  std::string(1024 * 1024, 'x') + "-->";
    // Each case puts one unusable entry next to a good file; the unusable one must be renamed to
    // .bad.1 and reported in one line, while the good file is still used.
    const std::vector<Case> cases = {
        {"broken xml", "korvo.xml", "<server><publish>true</server>", "korvo.ini", "[Server]\nName=lab\n"},
        {"xml nested too deep", "korvo.xml", too_deep, "korvo.ini", "[Server]\nName=lab\n"},
        {"xml too large", "korvo.xml", too_large, "korvo.ini", "[Server]\nName=lab\n"},
        {"broken ini", "korvo.ini", "[Server\nName=lab\n", "korvo.xml",
         declaration + "<server><name>kept</name></server>"},
        {"ini line without a value", "korvo.ini", "[Server]\nName\n", "korvo.xml",
         declaration + "<server><name>kept</name></server>"},
        {"folder in place of the xml", "korvo.xml", "", "korvo.ini", "[Server]\nName=lab\n", Case::Folder},
        {"folder in place of the ini", "korvo.ini", "", "korvo.xml",
         declaration + "<server><name>kept</name></server>", Case::Folder},
        // Neither may hold up the reader, nor feed it without end.
        {"fifo in place of the xml", "korvo.xml", "", "korvo.ini", "[Server]\nName=lab\n", Case::Fifo},
        {"fifo in place of the ini", "korvo.ini", "", "korvo.xml",
         declaration + "<server><name>kept</name></server>", Case::Fifo},
        {"xml a link to a device", "korvo.xml", "", "korvo.ini", "[Server]\nName=lab\n", Case::LinkToDevice},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        boost::system::error_code ec;
        fs::remove_all(folder, ec);
        // Files set aside before are never replaced: the first free number is taken.
        Put(c.name + ".bad", "an older bad file");
        Put(c.name + ".bad.2", "another older bad file");
        // Folder, fifo and link are not regular files; the checks below show each is moved as it
        // is, the link as a link rather than its target.
        switch (c.kind)
        {
        case Case::File: Put(c.name, c.bad_text); break;
        case Case::Folder: fs::create_directories(PathOf(c.name) + "/inside"); break;
        case Case::Fifo: ASSERT_EQ(::mkfifo(PathOf(c.name).c_str(), 0600), 0); break;
        case Case::LinkToDevice: fs::create_symlink("/dev/zero", PathOf(c.name)); break;
        }
        Put(c.other_name, c.other_text);

        testing::internal::CaptureStderr();
        std::string name;
        {
            ConfigFile config;
            name = config.TreeConst().get("server.name", std::string("default"));
        }
        const auto lines = MessageLines(testing::internal::GetCapturedStderr());
        ASSERT_EQ(lines.size(), 1u);
        // The single message names the path the entry was moved to.
        EXPECT_NE(lines[0].find(PathOf(c.name) + ".bad.1"), std::string::npos) << lines[0];

        const std::string moved = PathOf(c.name) + ".bad.1";
        EXPECT_EQ(Get(c.name + ".bad"), std::string("an older bad file"));
        EXPECT_EQ(Get(c.name + ".bad.2"), std::string("another older bad file"));
        switch (c.kind)
        {
        case Case::File: EXPECT_EQ(Get(c.name + ".bad.1"), c.bad_text); break;
        case Case::Folder: EXPECT_TRUE(fs::is_directory(moved + "/inside")); break;
        case Case::Fifo: EXPECT_EQ(fs::status(moved).type(), fs::fifo_file); break;
        case Case::LinkToDevice: EXPECT_EQ(fs::read_symlink(moved), "/dev/zero"); break;
        }
        // With the XML unusable, the takeover writes a fresh file, with publish false because this
        // ini gives no Publish.
        if (c.name == "korvo.xml")
        {
            // The ini was still taken over into a fresh file.
            EXPECT_EQ(name, "lab");
            EXPECT_EQ(Get("korvo.xml"), declaration + "<server><publish>false</publish><name>lab</name></server>");
            EXPECT_FALSE(fs::exists(PathOf("korvo.ini")));
        }
        else
        {
            // A broken ini is moved aside too, so nothing is left under its name, and the XML
            // keeps its text.
            EXPECT_FALSE(fs::exists(PathOf("korvo.ini")));
            EXPECT_EQ(name, "kept");
            EXPECT_EQ(Get("korvo.xml"), c.other_text);
        }
    }
}

TEST_F(ConfigFileTest, DepthIsMeasuredAsTheParserReadsTheFile)
{
    // Wraps inner in depth levels of <a>, so nested(64) puts the text at the 64th level.
    const auto nested = [](int depth, const std::string& inner = "x") {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += "<a>";
        text += inner;
        for (int i = 0; i < depth; ++i)
            text += "</a>";
        return text;
    };
    std::string tags;   // what would nest 100 deep if it were read as elements
    for (int i = 0; i < 100; ++i)
        tags += "<b>";

    enum Verdict { Read, TooDeep, Unparsable };
    struct Case
    {
        const char* label;
        std::string body;
        Verdict verdict;
    };
    // Read means a non-empty tree and nothing moved; TooDeep and Unparsable both move the file to
    // .bad, but only TooDeep names the limit. Worked numbers: nested(63, ...) puts <c/> at level
    // 64 and is read, while nested(64, "<c/>") puts it at 65 and is refused, so an empty element
    // counts as a level; markup inside comments, CDATA, processing instructions, attribute values
    // and the document type is not counted.
    const std::vector<Case> cases = {
        {"64 levels", nested(64), Read},
        {"65 levels", nested(65), TooDeep},
        {"empty elements at level 64", nested(63, "<c/><c /><c a='1'/>"), Read},
        {"an empty element at level 65", nested(64, "<c/>"), TooDeep},
        {"tags in a comment", nested(60, "<!--" + tags + "-->"), Read},
        {"tags in a CDATA section", nested(60, "<![CDATA[" + tags + "]]>"), Read},
        {"tags in a processing instruction", "<?tool " + tags + "?>" + nested(60), Read},
        {"tags in attribute values", nested(60, "<c v=\"" + tags + "\" w='" + tags + "'/>"), Read},
        {"tags in the document type", "<!DOCTYPE s [<!ENTITY e \"" + tags + "\">]>" + nested(60), Read},
        {"a byte order mark first", "\xEF\xBB\xBF" + nested(65), TooDeep},
        // The parser takes a quote as part of a name: what follows is read as elements.
        {"quote in a name", "<a\"" + tags + "\">", TooDeep},
        // The parser stops at the stray end tag and never reaches the depth.
        {"end tag at the top", "</a>" + nested(65), Unparsable},
        {"60000 levels", nested(60000), TooDeep},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        boost::system::error_code ec;
        // Removing the folder also drops the previous case's .bad file, so the existence check
        // sees only this case.
        fs::remove_all(folder, ec);
        Put("korvo.xml", c.body);

        testing::internal::CaptureStderr();
        {
            ConfigFile config;
            EXPECT_EQ(config.TreeConst().empty(), c.verdict != Read);
        }
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fs::exists(PathOf("korvo.xml.bad")), c.verdict != Read) << said;
        EXPECT_EQ(said.find("nested deeper than 64 elements") != std::string::npos, c.verdict == TooDeep) << said;
    }
}

TEST_F(ConfigFileTest, FileThatCannotBeReadNowIsLeftAndNothingIsSaved)
{
    const std::string old_file = declaration + "<server><name>lab</name></server><dhcp><timeout>0</timeout></dhcp>";
    Put("korvo.xml", old_file);
    Put("korvo.ini", "[Server]\nName=new\n");

    // No new descriptor, as for a process that ran out of them; those open stay usable.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    // A soft limit of zero makes every call that needs a new descriptor fail with EMFILE, whose
    // strerror text the message must carry.
    lowered.rlim_cur = 0;

    // Only text goes in and out meanwhile: a sanitizer build needs a descriptor
    // of its own to check the types behind the number conversions.
    std::string name;
    // Capturing opens a file of its own, so it starts before the limit is lowered, and the limit
    // is restored before GetCapturedStderr reads that file back.
    testing::internal::CaptureStderr();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    {
        ConfigFile config;
        // The XML cannot be opened, so the default is returned and the ini is not taken over.
        name = config.TreeConst().get("server.name", std::string("default"));
        // These changes cannot be saved; the single message lists them as key=value after "not
        // saved".
        config.Tree().erase("dhcp");
        config.Tree().put("dhcp.timeout", std::string("-1"));
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
    const auto lines = MessageLines(testing::internal::GetCapturedStderr());

    EXPECT_EQ(name, "default");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(PathOf("korvo.xml")), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Too many open files"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("not saved: dhcp.timeout=-1"), std::string::npos) << lines[0];
    // The old file and the ini are both left as they were, so a later run can still take over the
    // ini.
    EXPECT_EQ(Get("korvo.xml"), old_file);
    EXPECT_EQ(FolderContents(), (std::set<std::string>{"korvo.xml", "korvo.ini"}));

    // With descriptors again, the file and the ini are read and taken over as ever.
    testing::internal::CaptureStderr();
    {
        ConfigFile config;
        EXPECT_EQ(config.TreeConst().get("server.name", std::string()), "new");
        // The name comes from the ini, the timeout from the XML that was kept.
        EXPECT_EQ(config.TreeConst().get("dhcp.timeout", -1), 0);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(FolderContents(), std::set<std::string>{"korvo.xml"});
}

TEST_F(ConfigFileTest, WriteNeverGoesThroughALinkAtATemporaryName)
{
    Put("korvo.xml", declaration + "<server><name>lab</name></server>");
    // A file outside the settings folder with its own text and mode, to show neither is changed by
    // the save.
    const std::string outside = root + "/outside";
    std::ofstream(outside) << "not the broker's";
    ::chmod(outside.c_str(), 0600);
    // Where a writer of our PID wrote before its names were drawn.
    fs::create_symlink(outside, PathOf("korvo.xml." + std::to_string(::getpid()) + ".tmp"));

    testing::internal::CaptureStderr();
    {
        ConfigFile config;
        config.Tree().put("dhcp.timeout", 1);
    }
    const auto lines = MessageLines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 1u);
    // The link at the PID-only temporary name is removed and reported in one line, and the save
    // goes to a freshly drawn name instead.
    EXPECT_EQ(lines[0].rfind("korvo: removed ", 0), 0u) << lines[0];
    EXPECT_EQ(Get("korvo.xml"), declaration + "<server><name>lab</name></server><dhcp><timeout>1</timeout></dhcp>");
    EXPECT_EQ(FolderContents(), std::set<std::string>{"korvo.xml"});

    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not the broker's");
    struct stat status;
    ASSERT_EQ(::stat(outside.c_str(), &status), 0);
    // The mode is unchanged too, so no permission change went through the link.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(ConfigFileTest, LeftoversOfProcessesThatNoLongerRunAreRemovedAtTheNextWrite)
{
    // A PID that was a process a moment ago.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    // Reaping the child means its PID names no running process when the save runs.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);
    // The parent of the test process stands for a broker that still runs.
    const std::string live = std::to_string(::getppid());

    Put("korvo.xml", declaration + "<server><name>lab</name></server>");
    // Each kept name differs from a dead writer's leftover in one way: a live PID, a leading zero,
    // a non-digit, an extra suffix, or another file's name; none may be removed.
    const std::set<std::string> kept = {
        "korvo.xml." + live + ".tmp",          // a broker that still runs
        "korvo.xml.0" + dead + ".tmp",         // not a PID as we write them
        "korvo.xml.x" + dead + ".tmp",
        "korvo.xml." + dead + ".tmp.bad",
        "other.xml." + dead + ".tmp",
    };
    for (const auto& name : kept)
        Put(name, "<half");
    // Only this file and the link below match the leftover pattern with a PID that is not running.
    Put("korvo.xml." + dead + ".tmp", "<half");
    // Another link at a dead PID's name is removed as a link: its target stays.
    const std::string outside = root + "/outside";
    std::ofstream(outside) << "not the broker's";
    fs::create_symlink(outside, PathOf("korvo.xml.999999999.tmp"));

    {
        ConfigFile reader;   // reading alone removes nothing
    }
    EXPECT_TRUE(fs::exists(PathOf("korvo.xml." + dead + ".tmp")));

    testing::internal::CaptureStderr();
    {
        ConfigFile config;
        config.Tree().put("dhcp.timeout", 1);
    }
    const auto lines = MessageLines(testing::internal::GetCapturedStderr());
    // Two lines: one for the dead PID's file and one for the link.
    EXPECT_EQ(lines.size(), 2u) << "one line for each file removed";
    std::set<std::string> expected = kept;
    expected.insert("korvo.xml");
    EXPECT_EQ(FolderContents(), expected);
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(Get("korvo.xml"), declaration + "<server><name>lab</name></server><dhcp><timeout>1</timeout></dhcp>");
}

TEST_F(ConfigFileTest, ALeftoverThatAWriterHoldsStaysWhateverItsPid)
{
    // A broker in another PID namespace: its PID means nothing here, but it is
    // writing its file and holds it.
    Put("korvo.xml", declaration + "<server><name>lab</name></server>");
    Put("korvo.xml.999999999.tmp", "<half");
    const int held = ::open(PathOf("korvo.xml.999999999.tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // Registers this descriptor as belonging to a file being written, so the cleanup keeps the
    // file even though its PID is not running.
    SettingsFiles::MarkWriting(held);
    {
        ConfigFile config;
        config.Tree().put("dhcp.timeout", 1);
    }
    // Held, so it survives a save.
    EXPECT_TRUE(fs::exists(PathOf("korvo.xml.999999999.tmp")));
    ::close(held);

    {
        ConfigFile config;
        config.Tree().put("dhcp.timeout", 2);
    }
    // Once the descriptor is closed, the next save removes the leftover.
    EXPECT_EQ(FolderContents(), std::set<std::string>{"korvo.xml"});
}

// Two brokers share the folder, each PID 1 in a PID namespace of its own: two
// writers of one PID save at once. Each save lands whole (last writer wins),
// and a reader never finds the file empty, half written or missing.
TEST_F(ConfigFileTest, TwoWritersWithOnePidSavingAtOnceLoseNoSave)
{
    // Padding makes each file large, so a read of a partly written file is more likely to be
    // caught.
    const std::string pad(4000, 'p');
    const auto whole = [&](const std::string& name) {
        return declaration + "<server><name>" + name + "</name><pad>" + pad + "</pad></server>";
    };
    Put("korvo.xml", whole("start"));
    // No waits on the disk: the writers meet more often.
    const FlushSeam quick([](int) { return 0; });

    constexpr int Saves = 300;
    // Counts writers still running; the reader stops once both are done or after five bad reads.
    std::atomic<int> writing{2};
    std::vector<std::string> bad_reads;
    testing::internal::CaptureStderr();
    std::thread reader([&] {
        do
        {
            std::ifstream in(PathOf("korvo.xml"), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            // find returns npos when the tag is missing, and npos + 6 wraps to 5, so name < 6
            // marks a read with no name.
            const std::size_t name = text.find("<name>") + 6;
            // A read counts as good only if it is exactly a whole file for some name; a failed
            // open is recorded as missing.
            if (!in || name < 6 || text != whole(text.substr(name, text.find("</name>") - name)))
                bad_reads.push_back(in ? "'" + text.substr(0, 80) + "'" : "missing");
        } while (writing.load() > 0 && bad_reads.size() < 5);
    });
    std::vector<std::thread> writers;
    for (const char* who : {"a", "b"})
        writers.emplace_back([&, who] {
            // Every round builds a new ConfigFile and gives it a name unique to this writer and
            // round, so each round saves.
            for (int i = 0; i < Saves; ++i)
            {
                ConfigFile config;
                config.Tree().put("server.name", who + std::to_string(i));
            }
            --writing;
        });
    for (auto& writer : writers)
        writer.join();
    reader.join();
    const auto lines = MessageLines(testing::internal::GetCapturedStderr());

    // The streamed message is only evaluated when the check fails, so front() is reached only when
    // a line is present.
    EXPECT_TRUE(lines.empty()) << lines.size() << " saves answered but not written; the first: " << lines.front();
    EXPECT_EQ(bad_reads, std::vector<std::string>{});
    const std::string last = *Get("korvo.xml");
    // Last writer wins: the file holds the final save of one of the two writers.
    EXPECT_TRUE(last == whole("a" + std::to_string(Saves - 1)) || last == whole("b" + std::to_string(Saves - 1)))
        << last.substr(0, 80);
    EXPECT_EQ(FolderContents(), std::set<std::string>{"korvo.xml"});
}

TEST_F(ConfigFileTest, FailedWriteKeepsOldFileAndIniUntilATakeOverSucceeds)
{
    const std::string old_file = declaration + "<server><name>old</name></server><dhcp><timeout>3</timeout></dhcp>";
    Put("korvo.xml", old_file);
    Put("korvo.ini", "[Server]\nName=new\nPublish=1\n");
    // The disk fails the new file's flush: the write fails.
    {
        // Fails every flush, the temporary file's included, so the rename never happens.
        const FlushSeam failing([](int) {
            errno = EIO;
            return -1;
        });
        testing::internal::CaptureStderr();
        {
            ConfigFile config;
            // The tree holds the ini's name in memory even though it could not be saved.
            EXPECT_EQ(config.TreeConst().get("server.name", std::string()), "new");
        }
    }
    const auto lines = MessageLines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(PathOf("korvo.xml")), std::string::npos) << lines[0];
    EXPECT_EQ(Get("korvo.xml"), old_file);
    // The ini stays because its takeover was never written.
    EXPECT_EQ(FolderContents(), (std::set<std::string>{"korvo.xml", "korvo.ini"}));

    testing::internal::CaptureStderr();
    {
        // With no change of its own, the pending takeover alone writes the file: the name is
        // replaced, publish is added after it and the timeout is kept.
        ConfigFile config;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Get("korvo.xml"),
              declaration + "<server><name>new</name><publish>true</publish></server><dhcp><timeout>3</timeout></dhcp>");
    EXPECT_FALSE(fs::exists(PathOf("korvo.ini")));
    EXPECT_EQ(FolderContents(), std::set<std::string>{"korvo.xml"});
}

TEST_F(ConfigFileTest, FolderThatCannotBeMadeGivesDefaultsWithoutThrowing)
{
    // The parent of the settings folder is a plain file.
    std::ofstream(root + "/Tarvo") << "not a folder";

    testing::internal::CaptureStderr();
    {
        ConfigFile config;
        // The folder cannot be made, yet construction does not throw and the tree is empty.
        EXPECT_TRUE(config.TreeConst().empty());
        config.Tree().put("dhcp.timeout", 5);
    }
    const auto lines = MessageLines(testing::internal::GetCapturedStderr());
    // One line: the folder, and the change that was therefore not saved.
    ASSERT_EQ(lines.size(), 1u);
    // The single line names the path that blocks the folder and the change that was lost.
    EXPECT_NE(lines[0].find(root + "/Tarvo"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("not saved: dhcp.timeout=5"), std::string::npos) << lines[0];
    // The blocking file is left as it was.
    EXPECT_TRUE(fs::is_regular_file(root + "/Tarvo"));
}

namespace
{
    // Reads the path behind a descriptor from /proc; readlink does not add a NUL, so the returned
    // size bounds the string, and an empty string means the lookup failed.
    std::string PathOfDescriptor(int fd)
    {
        char target[4096];
        const ssize_t size = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
        return size < 0 ? std::string() : std::string(target, static_cast<std::size_t>(size));
    }

    std::string Contents(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        // "nothing" marks a file that cannot be opened, so it shows up in the recorded flush
        // lines.
        return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("nothing");
    }
}

// The new text is on the disk before the rename puts it in place, and the
// rename itself once the folder is flushed after it.
TEST_F(ConfigFileTest, WriteFlushesTheNewFileBeforeItsRenameAndTheFolderAfter)
{
    const std::string old_file = declaration + "<server><name>old</name></server>";
    const std::string new_file = declaration + "<server><name>new</name></server>";
    Put("korvo.xml", old_file);
    std::vector<std::string> flushes;
    // Prefix of the temporary name: the settings path, the PID and a dot, followed by a
    // 16-character drawn part and ".tmp".
    const std::string temporary = PathOf("korvo.xml." + std::to_string(::getpid()) + ".");
    const FlushSeam seam([&](int fd) {
        std::string path = PathOfDescriptor(fd);
        const std::string what = fs::is_directory(path) ? "the folder" : "'" + Contents(path) + "'";
        // Its name drawn anew for every write.
        if (path.rfind(temporary, 0) == 0 && path.size() == temporary.size() + 16 + 4 &&
            path.compare(path.size() - 4, 4, ".tmp") == 0)
            path = temporary + "RANDOM.tmp";
        // Records what the flushed descriptor holds and what the settings file holds at that
        // moment, which shows whether the rename had happened yet.
        flushes.push_back(path + " holds " + what + ", korvo.xml '" + Contents(PathOf("korvo.xml")) + "'");
        // Still flushes for real, so the save proceeds as usual.
        return ::fsync(fd);
    });

    testing::internal::CaptureStderr();
    {
        ConfigFile config;
        config.Tree().put("server.name", "new");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Exactly two flushes: the new file while the old text is still in place, then the folder once
    // the new text is.
    EXPECT_EQ(flushes, (std::vector<std::string>{
                           temporary + "RANDOM.tmp holds '" + new_file + "', korvo.xml '" + old_file + "'",
                           folder + " holds the folder, korvo.xml '" + new_file + "'",
                       }));
    EXPECT_EQ(Get("korvo.xml"), new_file);
}

// A flush that fails: for the new file, the write fails and the old file
// stays; for the folder, the new file is in place and one line says so.
TEST_F(ConfigFileTest, AFailedFlushIsReportedAndOnlyTheFilesKeepsTheOldFile)
{
    struct Case
    {
        const char* name;
        bool fail_file;
        bool fail_folder;
        bool replaced;
        std::string line;
    };
    const std::string xml = PathOf("korvo.xml");
    // A failed file flush keeps the old file; a failed folder flush leaves the new file in place.
    // Either way there is exactly one line with strerror's text for EIO, and no temporary file
    // remains.
    const Case cases[] = {
        {"file", true, false, false, "korvo: cannot write " + xml + ": Input/output error; the old file is kept"},
        {"folder", false, true, true, "korvo: wrote " + xml + " but cannot sync " + folder + ": Input/output error"},
    };
    const std::string old_file = declaration + "<server><name>old</name></server>";
    const std::string new_file = declaration + "<server><name>new</name></server>";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Put("korvo.xml", old_file);
        const FlushSeam seam([&](int fd) {
            struct stat status;
            // fstat tells folder from file without a path; a failed fstat counts as a file.
            const bool is_folder = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
            if (is_folder ? c.fail_folder : c.fail_file)
            {
                errno = EIO;
                return -1;
            }
            return ::fsync(fd);
        });

        testing::internal::CaptureStderr();
        {
            ConfigFile config;
            config.Tree().put("server.name", "new");
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line + "\n");
        EXPECT_EQ(Get("korvo.xml"), c.replaced ? new_file : old_file);
        EXPECT_EQ(FolderContents(), std::set<std::string>{"korvo.xml"});
    }
}

TEST_F(ConfigFileTest, AFailedAllocationAnywhereInAUseLosesNoSettings)
{
    // A save of the responder's kind on a file that holds more than it writes.
    const std::string old_file = declaration +
        "<server><publish>true</publish><name>lab</name></server>"
        "<dhcp><timeout>0</timeout><assign><mac>02:6b:3d:58:01:02</mac><ip>10.0.0.9</ip></assign></dhcp>";
    Put("korvo.ini", "");
    // Leaves the folder made and without an ini.
    fs::remove(PathOf("korvo.ini"));
    int failures = 0;
    // Fails allocation n for n = 0, 1, 2, ... until a run in which the nth allocation never
    // happens, meaning every allocation of one use has been failed once.
    for (long n = 0;; ++n)
    {
        Put("korvo.xml", old_file);
        testing::internal::CaptureStderr();
        // Armed only after capturing starts, so the capture's own allocations are not the ones
        // failed.
        FailingAllocations::FailNth(n);
        try
        {
            ConfigFile config;
            config.Tree().put("dhcp.timeout", 5000);
        }
        catch (const std::bad_alloc&)
        {
            // The change itself could not be made: that is the caller's to report.
        }
        // Disarm reports whether the failure fired, and comes before GetCapturedStderr so reading
        // the capture is not failed.
        const bool fired = FailingAllocations::Disarm();
        const std::string said = testing::internal::GetCapturedStderr();
        if (!fired)
            break;
        ++failures;
        SCOPED_TRACE("allocation " + std::to_string(n) + " failed; said: " + said);

        // Whatever failed, nothing is left beside the XML: no temporary file and no ini.
        EXPECT_EQ(FolderContents(), std::set<std::string>{"korvo.xml"});
        ConfigFile reread;
        const auto& tree = reread.TreeConst();
        // Either the file as it was, or the change on top of every key it held.
        EXPECT_EQ(tree.get("server.name", std::string()), "lab");
        EXPECT_EQ(tree.get("dhcp.assign.ip", std::string()), "10.0.0.9");
        const int timeout = tree.get("dhcp.timeout", -1);
        EXPECT_TRUE(timeout == 0 || timeout == 5000) << timeout;
        EXPECT_LE(MessageLines(said).size(), 1u);
        // When the change is missing, the file must be the old one byte for byte, not a rewrite of
        // it.
        if (timeout == 0)
        {
            EXPECT_EQ(Get("korvo.xml"), old_file);
        }
    }
    // More than ten failed allocation points shows the failures reached well into the use.
    EXPECT_GT(failures, 10);
}

TEST_F(ConfigFileTest, AReadCutShortByAFailedAllocationLeavesNoDescriptorOpen)
{
    // Larger than one read, so that the text grows while the file is open.
    std::string big = declaration + "<server><name>";
    big.append(100000, 'x');
    big += "</name></server>";
    Put("korvo.xml", big);
    const auto open_descriptors = [] {
        int count = 0;
        // The iterator holds a descriptor on /proc/self/fd itself, in every count alike, so the
        // counts stay comparable.
        for (auto entry = fs::directory_iterator("/proc/self/fd"); entry != fs::directory_iterator(); ++entry)
            ++count;
        return count;
    };
    const int before = open_descriptors();
    int failures = 0;
    for (long n = 0;; ++n)
    {
        std::string content;
        FailingAllocations::FailNth(n);
        try
        {
            // A bad_alloc from ReadWhole is swallowed here; only the descriptor count afterwards
            // matters.
            SettingsFiles::ReadWhole(PathOf("korvo.xml"), content);
        }
        catch (const std::bad_alloc&)
        {
        }
        if (!FailingAllocations::Disarm())
        {
            // On the run where nothing failed, the whole file must have been read.
            EXPECT_EQ(content, big);
            break;
        }
        ++failures;
        // After each failure the count is back where it started, so no descriptor was left open.
        EXPECT_EQ(open_descriptors(), before) << "allocation " << n;
    }
    EXPECT_GT(failures, 0);
}
