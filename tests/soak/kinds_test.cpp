// The soak's kinds of event are one table (tools/soak/kinds.cpp): every
// reader of a kind (the generator, the shrinker, the event printer, the
// twin's feed and docs/soak-and-fuzz.md) knows each row, and a new row is
// known to all of them or this fails, naming the kind.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "soak.h"

namespace {

using soak::Event;
using soak::Kind;
using soak::KINDS;

constexpr int COUNT = static_cast<int>(Kind::COUNT);

Kind kind(int i)
{
    return static_cast<Kind>(i);
}

TEST(SoakKinds, EachKindHasItsRowWithADrawOrAKindThatBringsItAndAnEffect)
{
    std::set<Kind> brought;
    for (const soak::KindRow &r : KINDS)
        if (r.paired != Kind::COUNT) brought.insert(r.paired);
    for (int i = 0; i < COUNT; i++) {
        const soak::KindRow &r = KINDS[i];
        ASSERT_EQ(r.kind, kind(i)) << "row " << i << " is not its kind's";
        ASSERT_NE(r.name, nullptr) << "row " << i;
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(soak::kind_name(kind(i)), r.name);
        EXPECT_NE(r.effect, nullptr);
        EXPECT_NE(r.does, nullptr);
        EXPECT_NE(r.argument, nullptr);
        if (r.chance > 0) {
            EXPECT_NE(r.draw, nullptr);
        } else {
            EXPECT_TRUE(brought.count(r.kind)) << "never drawn and brought about by no kind";
        }
        if (r.carried) {
            EXPECT_NE(r.state, Kind::COUNT) << "carried, but it sets no state";
        }
    }
}

// The generator: a field's worth of cycles from one seed draws every kind.
TEST(SoakKinds, TheGeneratorDrawsEveryKind)
{
    soak::Generator gen(1);
    std::vector<Event> events;
    for (long c = 1; c <= 20000; c++) gen.events(c, &events);
    long seen[COUNT] = {};
    for (const Event &e : events) {
        ASSERT_LT(static_cast<int>(e.kind), COUNT);
        seen[static_cast<int>(e.kind)]++;
    }
    for (int i = 0; i < COUNT; i++) EXPECT_GT(seen[i], 0) << KINDS[i].name << " is never drawn";
}

// The event printer: C++ that names the kind, the address in hexadecimal.
TEST(SoakKinds, AnEventPrintsAsCodeThatNamesItsKind)
{
    for (int i = 0; i < COUNT; i++) {
        const soak::KindRow &r = KINDS[i];
        const std::string code = soak::event_code({7, kind(i), 0x3C, 2});
        EXPECT_EQ(code, std::string("{7, soak::Kind::") + r.name + ", " + (r.hex ? "0x3c" : "60") +
                            ", 2}");
    }
}

// The shrinker: a tail starts from the carried kinds' last events; the
// others are over by then.
TEST(SoakKinds, AShrunkTailCarriesTheKindsThatLeaveAState)
{
    for (int i = 0; i < COUNT; i++) {
        const soak::KindRow &r = KINDS[i];
        SCOPED_TRACE(r.name);
        const std::vector<Event> before = soak::state_at({{3, kind(i), 0x20, 1}}, 4);
        if (r.carried) {
            ASSERT_EQ(before.size(), 1u);
            EXPECT_EQ(before[0].kind, kind(i));
            EXPECT_EQ(before[0].cycle, 1);
            EXPECT_EQ(before[0].a, 0x20);
        } else {
            EXPECT_TRUE(before.empty());
        }
        // An event at the tail's first cycle is the tail's own.
        EXPECT_TRUE(soak::state_at({{4, kind(i), 0x20, 1}}, 4).empty());
    }
    // A state ends with the kind that clears it, and with the pair's second.
    EXPECT_EQ(soak::state_at({{1, Kind::THERMAL, soak::FILE_GONE, 0}, {2, Kind::TEMP, 36000, 0}}, 3)
                  .size(),
              1u);
    EXPECT_TRUE(
        soak::state_at({{1, Kind::UNPLUG, 0x3C, 0}, {2, Kind::REPLUG, 0x3C, 0}}, 3).empty());
    EXPECT_EQ(soak::state_at({{1, Kind::UNPLUG, 0x3C, 0}, {2, Kind::REPLUG, 0x20, 0}}, 3).size(),
              1u);
}

// The shrinker keeps a pair together and a cycle apart.
TEST(SoakKinds, APairIsDroppedTogetherAndKeptApart)
{
    const std::vector<Event> pair = {
        {2, Kind::UNPLUG, 0x3C, 0}, {3, Kind::TEMP, 39000, 0}, {5, Kind::REPLUG, 0x3C, 0}};
    const std::vector<Event> fewer = soak::without(pair, 0);
    ASSERT_EQ(fewer.size(), 1u);
    EXPECT_EQ(fewer[0].kind, Kind::TEMP);
    EXPECT_TRUE(soak::pairs_apart(pair));
    EXPECT_FALSE(soak::pairs_apart({{2, Kind::UNPLUG, 0x3C, 0}, {2, Kind::REPLUG, 0x3C, 0}}));
}

// docs/soak-and-fuzz.md's table of the kinds: a row for each, in order, with its
// chance, arguments, twin, carry, pair and effect as the table has them.
std::vector<std::string> Cells(const std::string &row)
{
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < row.size(); i++) {
        if (row[i] != '|') {
            if (row[i] != '`') cell += row[i];
            continue;
        }
        const size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
        cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
        cell.clear();
    }
    return cells;
}

TEST(SoakKinds, TheDocsListEveryKindAsTheTableHasIt)
{
    std::ifstream in(HATMON_SOURCE_DIR "/docs/soak-and-fuzz.md");
    ASSERT_TRUE(in.is_open()) << "docs/soak-and-fuzz.md";
    // The rows of the table whose first column is the kind, up to its end.
    std::vector<std::vector<std::string>> rows;
    bool in_table = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| kind |", 0) == 0) in_table = true;
        if (line.empty()) in_table = false;
        if (in_table && line.rfind("| `", 0) == 0) rows.push_back(Cells(line));
    }
    std::vector<std::string> documented;
    for (const auto &cells : rows) documented.push_back(cells.empty() ? "" : cells[0]);
    for (int i = 0; i < COUNT; i++) {
        int n = 0;
        for (const std::string &d : documented) n += d == KINDS[i].name;
        EXPECT_EQ(n, 1) << "docs/soak-and-fuzz.md: the row of " << KINDS[i].name
                        << " is missing or doubled";
    }
    for (const std::string &d : documented) {
        bool known = false;
        for (const soak::KindRow &r : KINDS) known = known || d == r.name;
        EXPECT_TRUE(known) << "docs/soak-and-fuzz.md: a row for " << d << ", which is no kind";
    }
    if (HasFailure()) return;
    ASSERT_EQ(rows.size(), static_cast<size_t>(COUNT));
    for (int i = 0; i < COUNT; i++) {
        const soak::KindRow &r = KINDS[i];
        SCOPED_TRACE(r.name);
        ASSERT_EQ(rows[i].size(), 7u) << "kind, chance, arguments, twin, carried, paired, effect";
        EXPECT_EQ(rows[i][0], r.name) << "the rows are not in the table's order";
        EXPECT_EQ(rows[i][1], std::to_string(r.chance));
        EXPECT_EQ(rows[i][2], r.argument);
        EXPECT_EQ(rows[i][3], r.to_twin ? "yes" : "no");
        EXPECT_EQ(rows[i][4], r.carried ? "yes" : "no");
        EXPECT_EQ(rows[i][5], r.paired == Kind::COUNT ? "" : soak::kind_name(r.paired));
        EXPECT_EQ(rows[i][6], r.does);
    }
}

}  // namespace
