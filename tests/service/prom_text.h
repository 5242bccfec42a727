// A checker of Prometheus' text exposition format as node_exporter's textfile
// collector takes it, and of the naming conventions: the tests' own reading
// of the metrics file, written from the format's description, not from our
// writer.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace prom {

// What Parse could read, together with what it objected to. The maps are filled even when there
// are errors, so `errors` has to be checked before the values are relied on.
struct Parsed {
    std::vector<std::string> errors;        // empty when the text is sound
    std::map<std::string, double> samples;  // by series: name{label="value",...} as written
    std::map<std::string, std::string> types;
    std::map<std::string, std::string> help;
    double value(const std::string &series) const
    {
        auto it = samples.find(series);
        // An absent series yields an unlikely number rather than 0, so a comparison with an
        // expected 0 fails instead of passing by accident.
        return it == samples.end() ? -12345.678 : it->second;
    }
    // The key is the series' exact text: the same labels in another order make a different series.
    bool has(const std::string &series) const { return samples.count(series) != 0; }
};

// The colon is allowed in metric names only; Parse excludes it again for label names.
inline bool NameStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
inline bool NameChar(char c)
{
    return NameStart(c) || (c >= '0' && c <= '9');
}

// A float as the format writes it: Go's ParseFloat, with NaN, +Inf, -Inf.
inline bool Number(const std::string &s, double *out)
{
    if (s == "NaN") {
        *out = NAN;
        return true;
    }
    if (s == "+Inf" || s == "Inf") {
        *out = INFINITY;
        return true;
    }
    if (s == "-Inf") {
        *out = -INFINITY;
        return true;
    }
    // strtod consumes nothing of an empty text, so the end check below would be met and the value
    // taken as 0.
    if (s.empty()) return false;
    // strtod alone would also accept leading blanks, hexadecimal and spellings such as "infinity".
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return false;
    char *end = nullptr;
    *out = strtod(s.c_str(), &end);
    // The whole text must be used up: "1.2.3" passes the character check, but strtod stops after
    // "1.2".
    return end == s.c_str() + s.size();
}

// Reads the text line by line, then checks the naming conventions on what was collected. A
// malformed line is reported and skipped, so one call lists the problems of the whole text.
inline Parsed Parse(const std::string &text)
{
    Parsed p;
    auto error = [&](int line, const std::string &what) {
        p.errors.push_back("line " + std::to_string(line) + ": " + what);
    };
    // Checked on the raw text, because getline returns a last line the same way with or without
    // its newline.
    if (text.empty() || text.back() != '\n') p.errors.push_back("does not end with a newline");
    std::set<std::string> finished;  // metrics whose group of lines has ended
    std::string current;             // the metric of the group being read
    std::set<std::string> sampled;   // metrics with a sample so far
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        n++;
        if (line.empty()) continue;
        if (line[0] == '#') {
            std::istringstream words(line.substr(1));
            std::string kw, name;
            words >> kw >> name;
            if (kw != "HELP" && kw != "TYPE") continue;  // a plain comment
            if (name.empty() || !NameStart(name[0])) {
                error(n, kw + " without a metric name");
                continue;
            }
            std::string rest;
            std::getline(words, rest);
            // The stream stops right after the name, so the rest of "# TYPE a gauge" is " gauge";
            // with the blank kept, no type would be recognised.
            if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
            if (sampled.count(name)) error(n, kw + " for " + name + " after its samples");
            auto &slot = kw == "HELP" ? p.help : p.types;
            if (slot.count(name)) error(n, "a second " + kw + " for " + name);
            if (kw == "TYPE" && rest != "counter" && rest != "gauge" && rest != "histogram" &&
                rest != "summary" && rest != "untyped")
                error(n, "TYPE " + rest + " is not a type");
            if (kw == "HELP" && rest.empty()) error(n, "HELP " + name + " with no text");
            slot[name] = rest;
            // A HELP or TYPE line for another metric also ends the group: after "a 1" and "# HELP
            // b ...", a further sample of a is reported.
            if (current != name && !current.empty()) finished.insert(current);
            current = name;
            continue;
        }
        // name{labels} value
        size_t i = 0;
        if (!NameStart(line[0])) {
            error(n, "not a sample: " + line);
            continue;
        }
        while (i < line.size() && NameChar(line[i])) i++;
        const std::string name = line.substr(0, i);
        std::string series = name;
        if (i < line.size() && line[i] == '{') {
            size_t close = line.find('}', i);
            if (close == std::string::npos) {
                error(n, "labels not closed");
                continue;
            }
            std::string labels = line.substr(i + 1, close - i - 1);
            // label="value" pairs, values with \\ \" \n escapes only.
            size_t k = 0;
            std::set<std::string> seen;
            bool ok = true;
            while (k < labels.size() && ok) {
                size_t eq = labels.find('=', k);
                std::string lname = eq == std::string::npos ? "" : labels.substr(k, eq - k);
                ok = !lname.empty() && (NameStart(lname[0]) && lname[0] != ':');
                for (char c : lname) ok = ok && NameChar(c) && c != ':';
                // The order of the tests matters: a missing '=' has already cleared `ok` through
                // the empty name, so eq + 1 is not computed from npos. The insert fails for a
                // label name used twice.
                ok = ok && seen.insert(lname).second && eq + 1 < labels.size() &&
                     labels[eq + 1] == '"';
                if (!ok) break;
                size_t v = eq + 2;
                while (v < labels.size() && labels[v] != '"') {
                    // A backslash takes the next character with it, so the quote in a\"b does not
                    // end the value.
                    if (labels[v] == '\\') {
                        ok =
                            ok && v + 1 < labels.size() &&
                            (labels[v + 1] == '\\' || labels[v + 1] == '"' || labels[v + 1] == 'n');
                        v++;
                    }
                    v++;
                }
                // Reaching the end of the labels here means that the closing quote is missing.
                ok = ok && v < labels.size();
                k = v + 1;
                // A comma must follow when text remains; one after the last pair is accepted, as
                // the loop then ends.
                if (ok && k < labels.size()) {
                    ok = labels[k] == ',';
                    k++;
                }
            }
            if (!ok) {
                error(n, "labels not of the form name=\"value\": {" + labels + "}");
                continue;
            }
            series += "{" + labels + "}";
            i = close + 1;
        }
        if (i >= line.size() || line[i] != ' ') {
            error(n, "no space before the value: " + line);
            continue;
        }
        std::string rest = line.substr(i + 1);
        // Only one blank may stand in the rest of the line, the one before the value, so "a 1
        // 1700" is refused.
        if (rest.find(' ') != std::string::npos) {
            error(n, "a timestamp or more after the value, which the textfile collector refuses");
            continue;
        }
        double value = 0;
        if (!Number(rest, &value)) {
            error(n, "value " + rest + " is not a number");
            continue;
        }
        if (finished.count(name)) error(n, name + "'s lines are not in one group");
        // The metric becomes current again even after the error above, so its following lines are
        // read as one group.
        if (current != name) {
            if (!current.empty()) finished.insert(current);
            current = name;
        }
        sampled.insert(name);
        // emplace leaves an existing entry alone: of two samples for one series, the first value
        // stays.
        if (!p.samples.emplace(series, value).second) error(n, "a second sample of " + series);
    }
    // The conventions.
    std::set<std::string> names;
    // Labels are cut off, so a metric with several series is checked once; without a brace, find
    // gives npos and the whole name is kept.
    for (const auto &[series, v] : p.samples) names.insert(series.substr(0, series.find('{')));
    for (const std::string &name : names) {
        if (!p.types.count(name)) p.errors.push_back(name + " has no TYPE");
        if (!p.help.count(name)) p.errors.push_back(name + " has no HELP");
        const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
        // Reports both directions: a counter without the suffix and another type with it. The
        // count comes first because operator[] would add an empty type for a missing name.
        if (p.types.count(name) && (p.types[name] == "counter") != total)
            p.errors.push_back(name + ": counters, and only they, end in _total");
    }
    for (const auto &[name, t] : p.types)
        if (!names.count(name)) p.errors.push_back("TYPE for " + name + " without samples");
    return p;
}

// Empty when there are no errors, otherwise one indented line for each, ready for a failure
// message.
inline std::string Errors(const Parsed &p)
{
    std::string s;
    for (const std::string &e : p.errors) s += "  " + e + "\n";
    return s;
}

}  // namespace prom
