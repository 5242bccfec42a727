// The board's settings as one table: docs/board.md's table of the variables
// says what the table does, row for row, and --help is made from it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/gpio.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "board.h"
#include "env.h"
#include "os.h"

namespace {

// A cell of a Markdown table as a reader sees it: no code marks, "\|" a bar.
std::string Plain(const std::string &cell)
{
    std::string out;
    for (size_t i = 0; i < cell.size(); i++) {
        if (cell[i] == '`') continue;
        if (cell[i] == '\\' && i + 1 < cell.size() && cell[i + 1] == '|') continue;
        out += cell[i];
    }
    return out;
}

std::vector<std::string> Cells(const std::string &row)
{
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < row.size(); i++) {
        if (row[i] == '|' && row[i - 1] != '\\') {
            const size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
            cells.push_back(a == std::string::npos ? "" : Plain(cell.substr(a, b - a + 1)));
            cell.clear();
        } else {
            cell += row[i];
        }
    }
    return cells;
}

struct Row {
    std::string variable, fallback;
};

// The rows of the docs' table whose first cell is a BOARD_ variable.
std::vector<Row> DocRows()
{
    std::ifstream in(HATMON_SOURCE_DIR "/docs/board.md");
    EXPECT_TRUE(in.is_open()) << "docs/board.md";
    std::vector<Row> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| `BOARD_", 0) != 0) continue;
        const std::vector<std::string> cells = Cells(line);
        EXPECT_EQ(cells.size(), 3u) << line;
        if (cells.size() == 3) rows.push_back({cells[0], cells[2]});
    }
    return rows;
}

// A row's first cell is NAME=syntax: its name is what comes before the '='.
std::string NameOf(const Row &row)
{
    return row.variable.substr(0, row.variable.find('='));
}

TEST(EnvTable, TheDocsListEverySettingWithItsSyntaxAndDefault)
{
    const std::vector<Row> rows = DocRows();
    std::vector<std::string> documented, settings;
    for (const Row &row : rows) documented.push_back(NameOf(row));
    for (size_t i = 0; i < vboard::SETTING_COUNT; i++) settings.push_back(vboard::SETTINGS[i].name);
    for (const std::string &name : settings)
        EXPECT_EQ(std::count(documented.begin(), documented.end(), name), 1)
            << "docs/board.md: the row of " << name << " is missing or doubled";
    for (const std::string &name : documented)
        EXPECT_NE(std::find(settings.begin(), settings.end(), name), settings.end())
            << "docs/board.md: a row for " << name << ", which is no setting";
    if (HasFailure()) return;
    ASSERT_EQ(documented, settings) << "docs/board.md: the rows are not in the table's order";
    for (size_t i = 0; i < rows.size(); i++) {
        const vboard::Setting &s = vboard::SETTINGS[i];
        SCOPED_TRACE(s.name);
        EXPECT_EQ(rows[i].variable, std::string(s.name) + "=" + s.syntax);
        EXPECT_EQ(rows[i].fallback, s.shown_default);
    }
}

// The first line of a file as a program on the board reads it.
std::string FirstLine(const char *path)
{
    std::string text;
    const int fd = OS_Open(path, O_RDONLY);
    if (fd < 0) return "(cannot open " + std::string(path) + ")";
    char buf[256];
    for (ssize_t n; (n = OS_Read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    OS_Close(fd);
    return text.substr(0, text.find('\n'));
}

std::string ChipLabel(const char *path)
{
    const int fd = OS_Open(path, O_RDWR);
    gpiochip_info info{};
    const int rc = fd < 0 ? -1 : OS_Ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info);
    if (fd >= 0) OS_Close(fd);
    return rc < 0 ? "(no chip info)"
                  : std::string(info.label, strnlen(info.label, sizeof info.label));
}

const vboard::Setting *Named(const char *name)
{
    for (size_t i = 0; i < vboard::SETTING_COUNT; i++)
        if (std::strcmp(vboard::SETTINGS[i].name, name) == 0) return &vboard::SETTINGS[i];
    return nullptr;
}

// Where a setting left unset leaves the board as it is, the default --help
// shows (env_help writes shown_default) is what a freshly reset board holds,
// as a program reads it.
TEST(EnvTable, HelpShowsTheBoardsOwnDefaults)
{
    vboard::board().reset();
    const struct {
        const char *name;
        std::string board_has;
    } cases[] = {
        {"BOARD_TEMP", FirstLine(vboard::THERMAL_PATH)},
        {"BOARD_ISSUE", FirstLine(vboard::ISSUE_PATH)},
        {"BOARD_GPIOCHIP", ChipLabel("/dev/gpiochip0")},
    };
    for (const auto &c : cases) {
        const vboard::Setting *s = Named(c.name);
        ASSERT_NE(s, nullptr) << c.name;
        EXPECT_EQ(s->unset, nullptr) << c.name << ": applied when unset, so no board default";
        EXPECT_EQ(s->shown_default, c.board_has) << c.name;
    }
}

TEST(EnvTable, HelpShowsEachSettingOnceWithinEightyColumns)
{
    const std::string help = vboard::env_help();
    for (size_t i = 0; i < vboard::SETTING_COUNT; i++) {
        const vboard::Setting &s = vboard::SETTINGS[i];
        const std::string entry = std::string("\n  ") + s.name + "=" + s.syntax + " ";
        const size_t at = help.find(entry);
        EXPECT_NE(at, std::string::npos) << s.name;
        EXPECT_EQ(help.find(entry, at + 1), std::string::npos) << s.name;
    }
    size_t start = 0;
    for (size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
}

}  // namespace
