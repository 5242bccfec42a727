// The fan's setting file read in-process from the virtual board's files: what
// each kind of line gives, the line for a key given again, and the one
// console line, at the journal's warning priority, for a file that cannot be
// used.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "Config.h"
#include "board.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vboard::board;

// Puts a text at one path on the virtual board, has CONFIG_Read_Fan or CONFIG_Read parse it, and
// compares the settings and the whole console output with a table row. The tables leave out what
// the console lines share, the priority, the path and often the closing words, and the tests add
// these before comparing. A bad threshold, metrics value or unknown key refuses the whole file,
// whereas a bad panel value refuses that key alone. The board is shared state, so a loop resets it
// before each row and only then sets the file and its faults.
const char *const PATH = "/etc/hatmon.conf";
// The end of the line for a file refused as a whole. It names both defaults because a threshold
// that was read correctly is dropped along with the bad one.
const std::string DEFAULTS_USED = "; using fan_on = 37, fan_off = 36\r\n";
// The prefix by which the journal reads a line's priority, 4 being warning. CONFIG_Read takes it
// as an argument, while CONFIG_Read_Fan is given none and is still expected to print it.
const std::string WARNING = "<4>";

// Here `line` holds only the middle of the message, from the colon after the path up to
// DEFAULTS_USED. A row with a line therefore always expects 37 and 36.
struct ConfigCase {
    const char *why;
    std::string content;
    int32_t on, off;
    std::string line;  // console; "" for none
};

// Literals are split after \xBF and \xA0 where the next character is a hex digit, which would
// otherwise join the escape. The NUL row gives its length, 12, since the text would else end at
// the NUL. Columns count bytes from 1: after the six of fan_on, a no-break space is at column 7.
// "fan_on = 50" is 11 characters, so CONFIG_LINE_MAX - 11 spaces make a line of exactly 200, which
// is accepted, and one more is refused. An unknown key is shown up to 32 characters. The pair is
// compared with defaults filled in, so fan_on = 30 alone fails against 36.
const ConfigCase CASES[] = {
    {"the file as shipped", "# comment\n#fan_on = 37\n#fan_off = 36\n", 37, 36, ""},
    {"the shipped file's settings uncommented", "# comment\nfan_on = 37\nfan_off = 36\n", 37, 36,
     ""},
    {"empty", "", 37, 36, ""},
    {"comments and blank lines only", "\n# fan_on = 50\n   \n\t# x\n", 37, 36, ""},
    {"both set", "fan_on = 60\nfan_off = 50\n", 60, 50, ""},
    {"no spaces, tabs, DOS line ends, a comment after the value",
     "fan_on=60\r\n\tfan_off\t=\t50  # quiet\r\n", 60, 50, ""},
    {"the last line without its newline", "fan_off = 30\nfan_on = 45", 45, 30, ""},
    {"only fan_on: fan_off keeps its default", "fan_on = 50\n", 50, 36, ""},
    {"only fan_off: fan_on keeps its default", "fan_off = 30\n", 37, 30, ""},
    {"the edges of the range", "fan_on = 90\nfan_off = 20\n", 90, 20, ""},
    {"leading zeros", "fan_on = 050\nfan_off = 045\n", 50, 45, ""},
    {"an unknown key", "fan_on = 50\nfan_of = 40\n", 37, 36,
     ":2: unknown key 'fan_of' (only fan_on, fan_off, metrics, contrast, rotate, "
     "shift and panel)"},
    {"no equals sign", "fan_on 50\n", 37, 36, ":1: not a line of the form key = value"},
    {"no key", "= 50\n", 37, 36, ":1: not a line of the form key = value"},
    {"a key with other characters", "fan on = 50\n", 37, 36,
     ":1: not a line of the form key = value"},
    {"a NUL in a line", std::string("fan_on = 5\0\n", 12), 37, 36,
     ":1: not a line of the form key = value"},
    {"a fraction", "\nfan_on = 37.5\n", 37, 36, ":2: fan_on is not a whole number of degrees"},
    {"a negative value is below the range", "fan_off = -5\n", 37, 36,
     ":1: fan_off = -5 is outside 20 to 90 degrees"},
    {"a minus sign alone", "fan_off = -\n", 37, 36, ":1: fan_off is not a whole number of degrees"},
    {"a minus sign after the number", "fan_off = 5-\n", 37, 36,
     ":1: fan_off is not a whole number of degrees"},
    {"a byte-order mark before the first key",
     "\xEF\xBB\xBF"
     "fan_on = 50\n",
     37, 36, ":1: a byte-order mark (bytes EF BB BF) at column 1"},
    {"a byte-order mark before a comment", "\xEF\xBB\xBF# thresholds\nfan_on = 50\n", 37, 36,
     ":1: a byte-order mark (bytes EF BB BF) at column 1"},
    {"a no-break space before the equals sign", "fan_off = 30\nfan_on\xC2\xA0= 50\n", 37, 36,
     ":2: a no-break space (bytes C2 A0) at column 7"},
    {"a no-break space after the value", "fan_on = 50\xC2\xA0\n", 37, 36,
     ":1: a no-break space (bytes C2 A0) at column 12"},
    {"a Latin-1 no-break space",
     "fan_on =\xA0"
     "50\n",
     37, 36, ":1: a no-break space (byte A0) at column 9"},
    {"a no-break space in a comment is the comment's", "fan_on = 50 #\xC2\xA0x\xEF\xBB\xBF\n", 50,
     36, ""},
    {"no value", "fan_on =\n", 37, 36, ":1: fan_on is not a whole number of degrees"},
    {"a word after the value", "fan_on = 50 C\n", 37, 36,
     ":1: fan_on is not a whole number of degrees"},
    {"below the range", "fan_off = 19\n", 37, 36, ":1: fan_off = 19 is outside 20 to 90 degrees"},
    {"above the range", "fan_on = 91\n", 37, 36, ":1: fan_on = 91 is outside 20 to 90 degrees"},
    {"far above the range", "fan_on = 99999999999999999999\n", 37, 36,
     ":1: fan_on = 99999999999999999999 is outside 20 to 90 degrees"},
    {"a key set twice and then out of range", "fan_on = 50\n\nfan_on = 95\n", 37, 36,
     ":3: fan_on = 95 is outside 20 to 90 degrees"},
    {"fan_off equal to fan_on", "fan_on = 40\nfan_off = 40\n", 37, 36,
     ":2: fan_off = 40 is not below fan_on = 40"},
    {"fan_off above fan_on, named at the later line", "fan_off = 45\nfan_on = 40\n", 37, 36,
     ":2: fan_off = 45 is not below fan_on = 40"},
    {"fan_on alone below the default fan_off", "fan_on = 30\n", 37, 36,
     ":1: fan_off = 36 is not below fan_on = 30"},
    {"the first problem only", "fan_of = 1\nfan_on = 99\n", 37, 36,
     ":1: unknown key 'fan_of' (only fan_on, fan_off, metrics, contrast, rotate, "
     "shift and panel)"},
    {"a long key is cut in the line", "fan_on_at_a_temperature_of_degrees_celsius = 5\n", 37, 36,
     ":1: unknown key 'fan_on_at_a_temperature_of_degre' (only fan_on, fan_off, metrics, contrast, rotate, "
     "shift and panel)"},
    {"a line at the limit", "fan_on = 50" + std::string(CONFIG_LINE_MAX - 11, ' ') + "\n", 50, 36,
     ""},
    {"a line over the limit", "fan_on = 50" + std::string(CONFIG_LINE_MAX - 10, ' ') + "\n", 37, 36,
     ":1: longer than 200 characters"},
    {"a last line over the limit", "\n" + std::string(CONFIG_LINE_MAX + 1, '#'), 37, 36,
     ":2: longer than 200 characters"},
};

// A `line` ending in \r\n is complete and means the file is still used. Without that ending it is
// a refusal, to which the test adds DEFAULTS_USED.
struct MetricsCase {
    const char *why;
    std::string content;
    std::string folder;  // "" for off
    std::string line;    // console; "" for none
};

// The length limit leaves one byte of CONFIG_FOLDER_SIZE for the closing NUL: the slash and SIZE -
// 2 letters make 159 characters and pass, while the slash and SIZE letters are refused. Slashes at
// the end are dropped, except that "/" alone stays. The control character check comes before the
// full-path check, so a path failing both is not echoed to the console with its escape sequence.
const MetricsCase METRICS_CASES[] = {
    {"off without the key", "fan_on = 50\n", "", ""},
    {"Debian's textfile folder", "metrics = /var/lib/prometheus/node-exporter\n",
     "/var/lib/prometheus/node-exporter", ""},
    {"spaces inside kept, around and a comment dropped", "metrics =\t/srv/my metrics  # here\n",
     "/srv/my metrics", ""},
    {"a slash at the end dropped", "metrics = /run/prom//\n", "/run/prom", ""},
    {"the root folder", "metrics = /\n", "/", ""},
    {"beside the thresholds", "fan_on = 60\nmetrics = /m\nfan_off = 50\n", "/m", ""},
    {"a relative path", "metrics = var/lib\n", "",
     ":1: metrics = var/lib is not a folder's full path (from /)"},
    {"no value", "metrics = # none\n", "", ":1: metrics: no folder given"},
    {"set twice: the later line", "metrics = /a\nmetrics = /b\n", "/b",
     ":2: metrics = /b overrides line 1\r\n"},
    {"a path too long", "metrics = /" + std::string(CONFIG_FOLDER_SIZE, 'a') + "\n", "",
     ":1: metrics: a path longer than 159 characters"},
    {"a path at the longest", "metrics = /" + std::string(CONFIG_FOLDER_SIZE - 2, 'a') + "\n",
     "/" + std::string(CONFIG_FOLDER_SIZE - 2, 'a'), ""},
    {"a control character", "metrics = /a\x1b[2Jb\n", "",
     ":1: metrics: a control character in the path"},
    {"a relative path with a control character: named, never shown", "metrics = a\rb\x1b[2J\n", "",
     ":1: metrics: a control character in the path"},
    {"a problem elsewhere turns metrics off too", "metrics = /m\nfan_on = 99\n", "",
     ":2: fan_on = 99 is outside 20 to 90 degrees"},
};

bool EndsWith(const std::string &s, const std::string &end)
{
    // The size is compared first because the subtraction is unsigned and would wrap for a string
    // shorter than the ending.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The panel's keys: each value's setting, or the one line that refuses that
// key alone while the rest of the file is used.
struct PanelCase {
    const char *why;
    std::string content;
    PanelSettings want;  // contrast, rotate, shift, dark, dark_from, dark_until
    std::string lines;   // console, each line after the path; "" for none
    // Rows that leave this out expect the default. Those that set it have a threshold in the file
    // too, which shows that a refused panel key does not take the fan's settings with it.
    int32_t fan_on = 37;
};

// The two times are 0 whenever the panel is simply lit or dark; they carry a meaning only with
// CONFIG_PANEL_DARK_BETWEEN.
constexpr PanelSettings DEFAULT_PANEL = {255, 0, 0, CONFIG_PANEL_LIT, 0, 0};

// Times are minutes since midnight: 23:00-07:00 gives 1380 and 420, and 9:05-17:30 gives 545 and
// 1050. A start later than the end is accepted as a span across midnight, but equal times are
// refused. A refused value does not count as given: "contrast = high" followed by 40 gives no
// override line, and 40 followed by 300 keeps 40 and names it as the value in use. Going back to a
// default still counts as an override, as with rotate = 180 and then 0.
const PanelCase PANEL_CASES[] = {
    {"none set", "fan_on = 50\n", DEFAULT_PANEL, "", 50},
    {"each at its default", "contrast = 255\nrotate = 0\nshift = off\npanel = on\n", DEFAULT_PANEL,
     ""},
    {"each set",
     "contrast = 0\nrotate = 180\nshift = on\npanel = off\n",
     {0, 180, 1, CONFIG_PANEL_DARK, 0, 0},
     ""},
    {"a night across midnight",
     "panel = 23:00-07:00\n",
     {255, 0, 0, CONFIG_PANEL_DARK_BETWEEN, 23 * 60, 7 * 60},
     ""},
    {"an afternoon, hours of one digit, spaces and a comment",
     "panel =\t9:05-17:30  # work\n",
     {255, 0, 0, CONFIG_PANEL_DARK_BETWEEN, 9 * 60 + 5, 17 * 60 + 30},
     ""},
    {"the edges of the day",
     "panel = 00:00-23:59\n",
     {255, 0, 0, CONFIG_PANEL_DARK_BETWEEN, 0, 23 * 60 + 59},
     ""},
    {"contrast with leading zeros", "contrast = 007\n", {7, 0, 0, CONFIG_PANEL_LIT, 0, 0}, ""},
    {"contrast above the range", "contrast = 256\nfan_on = 50\n", DEFAULT_PANEL,
     ":1: contrast = 256 is outside 0 to 255; using contrast = 255\r\n", 50},
    {"contrast far above the range", "contrast = 99999999999\n", DEFAULT_PANEL,
     ":1: contrast = 99999999999 is outside 0 to 255; using contrast = 255\r\n"},
    {"contrast negative", "contrast = -1\n", DEFAULT_PANEL,
     ":1: contrast = -1 is outside 0 to 255; using contrast = 255\r\n"},
    {"contrast as a fraction", "contrast = 12.5\n", DEFAULT_PANEL,
     ":1: contrast = 12.5 is not a whole number from 0 to 255; using contrast = 255\r\n"},
    {"contrast as a word, then given well",
     "contrast = high\ncontrast = 40\n",
     {40, 0, 0, CONFIG_PANEL_LIT, 0, 0},
     ":1: contrast = high is not a whole number from 0 to 255; using contrast = 255\r\n"},
    {"no value", "contrast =\n", DEFAULT_PANEL,
     ":1: contrast =  is not a whole number from 0 to 255; using contrast = 255\r\n"},
    {"rotate by a quarter", "rotate = 90\n", DEFAULT_PANEL,
     ":1: rotate = 90 is not 0 or 180; using rotate = 0\r\n"},
    {"rotate with a unit", "rotate = 180deg\n", DEFAULT_PANEL,
     ":1: rotate = 180deg is not 0 or 180; using rotate = 0\r\n"},
    {"shift as yes", "shift = yes\n", DEFAULT_PANEL,
     ":1: shift = yes is not off or on; using shift = off\r\n"},
    {"shift in capitals", "shift = ON\n", DEFAULT_PANEL,
     ":1: shift = ON is not off or on; using shift = off\r\n"},
    {"a time without minutes", "panel = 23-7\n", DEFAULT_PANEL,
     ":1: panel = 23-7 is not on, off or a time such as 23:00-07:00; using panel = on\r\n"},
    {"an hour past the day", "panel = 24:00-07:00\n", DEFAULT_PANEL,
     ":1: panel = 24:00-07:00 is not on, off or a time such as 23:00-07:00; using panel = "
     "on\r\n"},
    {"a minute past the hour", "panel = 23:60-07:00\n", DEFAULT_PANEL,
     ":1: panel = 23:60-07:00 is not on, off or a time such as 23:00-07:00; using panel = "
     "on\r\n"},
    {"a single time", "panel = 23:00\n", DEFAULT_PANEL,
     ":1: panel = 23:00 is not on, off or a time such as 23:00-07:00; using panel = on\r\n"},
    {"spaces around the dash", "panel = 23:00 - 07:00\n", DEFAULT_PANEL,
     ":1: panel = 23:00 - 07:00 is not on, off or a time such as 23:00-07:00; using panel = "
     "on\r\n"},
    {"the same time twice", "panel = 07:00-07:00\n", DEFAULT_PANEL,
     ":1: panel = 07:00-07:00 starts and ends at the same time; using panel = on\r\n"},
    {"each wrong at once, the thresholds still used",
     "fan_on = 60\ncontrast = 300\nrotate = 1\nshift = 2\npanel = x\nfan_off = 50\n", DEFAULT_PANEL,
     ":2: contrast = 300 is outside 0 to 255; using contrast = 255\r\n"
     ":3: rotate = 1 is not 0 or 180; using rotate = 0\r\n"
     ":4: shift = 2 is not off or on; using shift = off\r\n"
     ":5: panel = x is not on, off or a time such as 23:00-07:00; using panel = on\r\n",
     60},
    {"a control character in a value, not shown", "contrast = 220\vrotate = 360\n", DEFAULT_PANEL,
     ":1: contrast: a control character in the value; using contrast = 255\r\n"},
    {"given well, then wrong: the earlier value kept, and named",
     "contrast = 40\ncontrast = 300\n",
     {40, 0, 0, CONFIG_PANEL_LIT, 0, 0},
     ":2: contrast = 300 is outside 0 to 255; using contrast = 40\r\n"},
    {"given again: the later wins, said once",
     "rotate = 180\nrotate = 0\npanel = off\n",
     {255, 0, 0, CONFIG_PANEL_DARK, 0, 0},
     ":2: rotate = 0 overrides line 1\r\n"},
};

// Gives each test a fresh board and fails it if a descriptor is still open at the end, so the
// paths that refuse a file must close it as well.
class Config : public testing::Test {
protected:
    void SetUp() override { board().reset(); }
    void TearDown() override { EXPECT_EQ(board().open_descriptors(), 0) << "left open"; }

    // Reads the thresholds and replaces *console with all that was printed meanwhile. Only one
    // capture of stdout can be active at a time, so this must not be called between another
    // CaptureStdout and its GetCapturedStdout.
    static FanThresholds Read(std::string *console)
    {
        CaptureStdout();
        FanThresholds t = CONFIG_Read_Fan(PATH);
        *console = GetCapturedStdout();
        // The capture has ended by now, so the messages of failed expectations in the caller reach
        // the real console.
        return t;
    }
};

TEST_F(Config, EachKindOfLine)
{
    // The whole table runs twice. With reads of one byte, each line, each \r\n and each multi-byte
    // character arrives in pieces, and the result has to be the same.
    for (bool one_byte : {false, true}) {
        for (const ConfigCase &c : CASES) {
            SCOPED_TRACE(std::string(c.why) + (one_byte ? ", read a byte at a time" : ""));
            board().reset();
            board().set_file(PATH, c.content);
            board().one_byte_reads(PATH, one_byte);
            std::string console;
            FanThresholds t = Read(&console);
            EXPECT_EQ(t.on, c.on);
            EXPECT_EQ(t.off, c.off);
            // The whole output is compared, so a second message after the first problem would fail
            // the row as well.
            EXPECT_EQ(console, c.line.empty() ? "" : WARNING + PATH + c.line + DEFAULTS_USED);
        }
    }
}

TEST_F(Config, TheMetricsFolder)
{
    for (const MetricsCase &c : METRICS_CASES) {
        SCOPED_TRACE(c.why);
        board().reset();
        board().set_file(PATH, c.content);
        CaptureStdout();
        ConfigRead read;
        CONFIG_Read(PATH, WARNING.c_str(), &read);
        std::string console = GetCapturedStdout();
        EXPECT_EQ(std::string(read.set.metrics), c.folder);
        const bool said_whole = EndsWith(c.line, "\r\n");
        EXPECT_EQ(console, c.line.empty()
                               ? ""
                               : WARNING + PATH + c.line + (said_whole ? "" : DEFAULTS_USED));
    }
}

TEST_F(Config, ThePanelsKeys)
{
    for (const PanelCase &c : PANEL_CASES) {
        SCOPED_TRACE(c.why);
        board().reset();
        board().set_file(PATH, c.content);
        CaptureStdout();
        ConfigRead read;
        CONFIG_Read(PATH, WARNING.c_str(), &read);
        const Settings &s = read.set;
        std::string console = GetCapturedStdout();
        // This tells of a file refused as a whole, which a bad panel value must not cause; such
        // values are counted in refused_keys instead.
        EXPECT_EQ(read.refused, 0);
        // Each refused key prints one line, so the newlines count them. An override prints a line
        // too without being a refusal, and the comparison, 1 when true, takes that one off. This
        // works while a row expects at most one override: four bad keys give 4 - 0, a lone
        // override 1 - 1.
        EXPECT_EQ(read.refused_keys,
                  static_cast<int>(std::count(c.lines.begin(), c.lines.end(), '\n')) -
                      (c.lines.find("overrides") != std::string::npos));
        EXPECT_EQ(s.panel.contrast, c.want.contrast);
        EXPECT_EQ(s.panel.rotate, c.want.rotate);
        EXPECT_EQ(s.panel.shift, c.want.shift);
        EXPECT_EQ(s.panel.dark, c.want.dark);
        EXPECT_EQ(s.panel.dark_from, c.want.dark_from);
        EXPECT_EQ(s.panel.dark_until, c.want.dark_until);
        EXPECT_EQ(s.fan.on, c.fan_on);
        std::string want;
        // Puts the priority and path before each expected line. Every line in a row must end in
        // \n: without it find returns npos, adding 1 wraps `end` to 0, and the loop starts over
        // without end.
        for (size_t at = 0; at < c.lines.size();) {
            size_t end = c.lines.find('\n', at) + 1;
            want += WARNING + PATH + c.lines.substr(at, end - at);
            at = end;
        }
        EXPECT_EQ(console, want);
    }
}

TEST_F(Config, AFileRefusedWholeLeavesThePanelAtItsDefaultsToo)
{
    board().set_file(PATH, "panel = off\ncontrast = 10\nfan_on = 99\n");
    CaptureStdout();
    ConfigRead read;
    CONFIG_Read(PATH, WARNING.c_str(), &read);
    const Settings &s = read.set;
    EXPECT_EQ(GetCapturedStdout(),
              WARNING + PATH + ":3: fan_on = 99 is outside 20 to 90 degrees" + DEFAULTS_USED);
    EXPECT_EQ(s.panel.dark, CONFIG_PANEL_LIT);
    EXPECT_EQ(s.panel.contrast, 255);
}

TEST_F(Config, NoFileIsTheDefaultsSilently)
{
    // The path has no file at all here, which is not a problem to report, unlike a file that
    // exists but cannot be opened.
    board().remove_file(PATH);
    std::string console;
    FanThresholds t = Read(&console);
    // The constants show that the reader uses its own defaults; the plain numbers further down
    // catch a change of the constants themselves, which this comparison would follow unnoticed.
    EXPECT_EQ(t.on, CONFIG_FAN_ON_DEFAULT);
    EXPECT_EQ(t.off, CONFIG_FAN_OFF_DEFAULT);
    EXPECT_EQ(t.on, 37) << "the defaults the README, the man page and the package state";
    EXPECT_EQ(t.off, 36);
    EXPECT_EQ(console, "");
    ConfigRead read;
    CONFIG_Read(PATH, WARNING.c_str(), &read);
    EXPECT_STREQ(read.set.metrics, "") << "metrics off";
}

TEST_F(Config, AFileThatCannotBeReadIsSaidOnceAndTheDefaultsHold)
{
    // `open` picks the call that fails. A file can open well and fail only at the first read, and
    // both ways must end in the same form of message, with the system's text for the error.
    const struct {
        bool open;
        int err;
        const char *says;
    } FAULTS[] = {
        {true, EACCES, "Permission denied"},
        {false, EIO, "Input/output error"},
        {false, EISDIR, "Is a directory"},
    };
    for (const auto &f : FAULTS) {
        SCOPED_TRACE(f.says);
        board().reset();
        // The content is valid and differs from the default, so a result of 37 shows that nothing
        // from the file was used.
        board().set_file(PATH, "fan_on = 50\n");
        if (f.open)
            board().fail_open(PATH, f.err);
        else
            board().fail_read(PATH, f.err);
        std::string console;
        FanThresholds t = Read(&console);
        EXPECT_EQ(t.on, 37);
        EXPECT_EQ(t.off, 36);
        // The path is followed by a colon and the error without a line number, as no line of the
        // file is to blame.
        EXPECT_EQ(console, WARNING + PATH + ": " + f.says + DEFAULTS_USED);
    }
}

// Given again, a key takes the later line's value, and one line names both
// lines; nothing else changes.
TEST_F(Config, AKeyGivenAgainTakesTheLaterLine)
{
    const struct {
        const char *why;
        const char *content;
        int32_t on, off;
        int on_line, off_line;
        std::string said;
    } CASES[] = {
        {"the shipped file's settings uncommented, and the README's two lines added",
         "fan_on = 37\nfan_off = 36\n# the Pi 4\nfan_on = 60\nfan_off = 50\n", 60, 50, 4, 5,
         ":4: fan_on = 60 overrides line 1\r\n" + WARNING + PATH +
             ":5: fan_off = 50 overrides line 2\r\n"},
        {"three times: each later line says so", "fan_on = 50\nfan_on = 55\nfan_on = 60\n", 60, 36,
         3, 0,
         ":2: fan_on = 55 overrides line 1\r\n" + WARNING + PATH +
             ":3: fan_on = 60 overrides line 2\r\n"},
        {"the same value again", "fan_off = 30\nfan_off = 30\n", 37, 30, 0, 2,
         ":2: fan_off = 30 overrides line 1\r\n"},
        {"the pair is checked as it stands at the end: the earlier fan_off is gone",
         "fan_on = 40\nfan_off = 45\nfan_off = 35\n", 40, 35, 1, 3,
         ":3: fan_off = 35 overrides line 2\r\n"},
        {"the pair refused as it stands at the end, named at the later line",
         "fan_on = 60\nfan_off = 50\nfan_on = 45\nfan_off = 45\n", 37, 36, 0, 0,
         ":3: fan_on = 45 overrides line 1\r\n" + WARNING + PATH +
             ":4: fan_off = 45 overrides line 2\r\n" + WARNING + PATH +
             ":4: fan_off = 45 is not below fan_on = 45" + DEFAULTS_USED},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.why);
        board().reset();
        board().set_file(PATH, c.content);
        CaptureStdout();
        ConfigRead read;
        CONFIG_Read(PATH, WARNING.c_str(), &read);
        const std::string console = GetCapturedStdout();
        EXPECT_EQ(read.set.fan.on, c.on);
        EXPECT_EQ(read.set.fan.off, c.off);
        // Lines count from 1, and 0 stands for a value that came from the defaults. That covers a
        // key missing from the file and also both keys of a refused file, even though they were
        // given there.
        EXPECT_EQ(read.line[CONFIG_FAN_ON], c.on_line);
        EXPECT_EQ(read.line[CONFIG_FAN_OFF], c.off_line);
        EXPECT_EQ(console, WARNING + PATH + c.said);
    }
}

// What is not a plain file is refused at once, by what it is, and never
// waited on: a FIFO is opened without blocking (the board aborts an open that
// would wait for a writer), an endless device is not read without end.
TEST_F(Config, OnlyAPlainFileOfBoundedSizeIsRead)
{
    // A type of 0 leaves the path a plain file, and only that row has content: 8193 bytes, one
    // more than is allowed.
    const struct {
        const char *why;
        mode_t type;
        size_t size;  // of a plain file
        std::string says;
    } CASES[] = {
        {"a FIFO", S_IFIFO, 0, ": a FIFO, not a plain file"},
        {"a link to /dev/zero", S_IFCHR, 0, ": a character device, not a plain file"},
        {"a directory", S_IFDIR, 0, ": a directory, not a plain file"},
        {"a plain file one byte over the bound", 0, CONFIG_FILE_MAX + 1,
         ": larger than 8192 bytes"},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.why);
        board().reset();
        board().set_file(PATH, std::string(c.size, '#'));
        board().set_special(PATH, c.type);
        // Logging has to be on before the read, and after the reset at the top of the loop, for
        // the log to hold this row's calls.
        board().log_calls(true);
        std::string console;
        FanThresholds t = Read(&console);
        EXPECT_EQ(t.on, 37);
        EXPECT_EQ(t.off, 36);
        EXPECT_EQ(console, WARNING + PATH + c.says + DEFAULTS_USED);
        // This holds for the oversized plain file too: it must be refused by its size before a
        // single byte is read.
        for (const std::string &call : board().call_log())
            EXPECT_NE(call.rfind("read ", 0), 0u) << "read before it was known to be a plain file";
    }
}

// The bound is the file's size: a file of exactly CONFIG_FILE_MAX bytes is read.
TEST_F(Config, AFileAtTheBoundIsRead)
{
    // Filled with comment lines of 100 bytes, well under the line limit, so that only the file's
    // size is put to the test. The loop stops at 8100, because another 100 would pass 8192.
    std::string at_bound;
    while (at_bound.size() + 100 < CONFIG_FILE_MAX) at_bound += std::string(99, '#') + "\n";
    // The setting comes after 8100 bytes of comments, so a reader that stopped early would return
    // 37 instead of 50.
    at_bound += "fan_on = 50\n";
    // Fills the rest with one blank line: 8100 and the 12 bytes of the setting make 8112, leaving
    // 79 spaces and a newline to reach 8192.
    at_bound += std::string(CONFIG_FILE_MAX - at_bound.size() - 1, ' ') + "\n";
    ASSERT_EQ(at_bound.size(), size_t{CONFIG_FILE_MAX});
    board().set_file(PATH, at_bound);
    std::string console;
    FanThresholds t = Read(&console);
    EXPECT_EQ(t.on, 50);
    EXPECT_EQ(console, "");
}

}  // namespace
