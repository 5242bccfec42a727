// hatmon-demo: draws on the virtual panel through the graphics module and
// saves what the panel shows as PNG pictures for the README.
//
//   hatmon-demo [DIR]     writes DIR/font8.png ... DIR/font24.png,
//                         DIR/shapes.png and DIR/status.png (DIR: docs,
//                         created when missing) and names each file saved
//
// The pictures of a run of hatmon-sim (docs/status-sim.png and the animation
// docs/status-run.png) come from `make pictures`, which also runs this.
//
// A font sheet holds the font's whole character set, 0x20 to 0x7E, drawn by
// GUI_DisString_EN; the 128 x 32 panel holds only part of it, so a sheet
// stacks as many panel pictures as it takes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DEV_Config.h"
#include "OLED_Driver.h"
#include "OLED_GUI.h"
#include "board.h"
#include "view.h"

namespace {

vboard::PanelImage Show()
{
    GUI_Display();
    return vboard::board().panel().view();
}

bool SaveStack(const std::vector<vboard::PanelImage> &panels, const std::string &path)
{
    std::string err;
    if (!vboard::save_png_sheet(panels, path, &err)) {
        std::fprintf(stderr, "hatmon-demo: %s\n", err.c_str());
        return false;
    }
    std::printf("%s\n", path.c_str());
    return true;
}

// Whole lines only, so that no panel's text starts over at its top.
std::vector<vboard::PanelImage> FontSheet(const FontDesc &font)
{
    const int per_panel = (OLED_WIDTH / font.Width) * (OLED_HEIGHT / font.Height);
    std::vector<vboard::PanelImage> panels;
    for (int first = FONT_FIRST_CHAR; first <= FONT_LAST_CHAR; first += per_panel) {
        std::string text;
        for (int ch = first; ch < first + per_panel && ch <= FONT_LAST_CHAR; ch++) {
            text += (char)ch;
        }
        GUI_Clear();
        GUI_DisString_EN(0, 0, text.c_str(), &font, COLOR_DARK, COLOR_LIT);
        panels.push_back(Show());
    }
    return panels;
}

std::vector<vboard::PanelImage> ShapesSheet()
{
    std::vector<vboard::PanelImage> panels;

    // Lines, in four groups: solid, dotted, solid dot size 2, dotted dot size 2.
    GUI_Clear();
    const struct {
        UDOUBLE style, size;
    } groups[] = {{LINE_SOLID, 1}, {LINE_DOTTED, 1}, {LINE_SOLID, 2}, {LINE_DOTTED, 2}};
    for (int g = 0; g < 4; g++) {
        const UWORD ox = (UWORD)(g * 32);
        GUI_DrawLine(ox + 2, 29, ox + 29, 2, COLOR_LIT, groups[g].style, groups[g].size);
        GUI_DrawLine(ox + 2, 29, ox + 29, 16, COLOR_LIT, groups[g].style, groups[g].size);
        GUI_DrawLine(ox + 2, 29, ox + 15, 2, COLOR_LIT, groups[g].style, groups[g].size);
    }
    panels.push_back(Show());

    // Rectangles: outlined, filled, outlined with dot size 2, dark inside lit.
    GUI_Clear();
    GUI_DrawRectangle(2, 2, 28, 29, COLOR_LIT, FILL_EMPTY, 1);
    GUI_DrawRectangle(34, 2, 60, 29, COLOR_LIT, FILL_FULL, 1);
    GUI_DrawRectangle(68, 4, 92, 27, COLOR_LIT, FILL_EMPTY, 2);
    GUI_DrawRectangle(98, 2, 125, 30, COLOR_LIT, FILL_FULL, 1);
    GUI_DrawRectangle(104, 8, 119, 23, COLOR_DARK, FILL_EMPTY, 1);
    panels.push_back(Show());

    // Circles: outlined, filled, outlined with dot size 2, dark inside lit.
    GUI_Clear();
    GUI_DrawCircle(16, 15, 14, COLOR_LIT, FILL_EMPTY, 1);
    GUI_DrawCircle(48, 15, 14, COLOR_LIT, FILL_FULL, 1);
    GUI_DrawCircle(80, 15, 12, COLOR_LIT, FILL_EMPTY, 2);
    GUI_DrawCircle(112, 15, 14, COLOR_LIT, FILL_FULL, 1);
    GUI_DrawCircle(112, 15, 7, COLOR_DARK, FILL_FULL, 1);
    panels.push_back(Show());

    // Dots of size 1 to 4: centred on the point (top row; the point itself
    // redrawn dark), and to its lower right (bottom row; the point lit).
    GUI_Clear();
    for (UWORD size = 1; size <= 4; size++) {
        const UWORD x = (UWORD)(10 + (size - 1) * 30);
        GUI_DrawPoint(x, 8, COLOR_LIT, size, DOT_AROUND);
        if (size > 1) {
            GUI_DrawPoint(x, 8, COLOR_DARK, 1, DOT_AROUND);
        }
        GUI_DrawPoint(x, 20, COLOR_LIT, size, DOT_CORNER);
        GUI_DrawPoint(x, 20, COLOR_LIT, 1, DOT_AROUND);
    }
    panels.push_back(Show());

    return panels;
}

void Usage(FILE *to)
{
    std::fputs("usage: hatmon-demo [DIR]\n"
               "Draws the font sheets, the shapes and the status screen on the virtual panel\n"
               "and saves them as PNG files in DIR (default docs, created when missing).\n",
               to);
}

// DIR and every missing folder above it.
bool MakeFolders(const std::string &dir)
{
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at < dir.size() && dir[at] != '/') {
            continue;
        }
        const std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "hatmon-demo: %s: %s\n", part.c_str(), std::strerror(errno));
            return false;
        }
    }
    return true;
}

// The device layer's start-up lines are the service's console: the demo
// prints only what it saved.
void StartPanelQuietly()
{
    std::fflush(stdout);
    const int console = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    DEV_ModuleInit();
    OLED_Init();
    std::fflush(stdout);
    if (console >= 0) {
        dup2(console, STDOUT_FILENO);
        close(console);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        Usage(stdout);
        return 0;
    }
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        Usage(stderr);
        return 2;
    }
    const std::string dir = argc > 1 ? argv[1] : "docs";
    if (!MakeFolders(dir)) {
        return 1;
    }

    vboard::board().reset();
    StartPanelQuietly();
    GUI_Init(OLED_WIDTH, OLED_HEIGHT);

    const struct {
        const char *name;
        const FontDesc *font;
    } fonts[] = {{"font8", &Font8},
                 {"font12", &Font12},
                 {"font16", &Font16},
                 {"font20", &Font20},
                 {"font24", &Font24}};
    bool ok = true;
    for (const auto &f : fonts) {
        ok = SaveStack(FontSheet(*f.font), dir + "/" + f.name + ".png") && ok;
    }
    ok = SaveStack(ShapesSheet(), dir + "/shapes.png") && ok;

    // The status screen of a running service, with the fan beside the panel.
    TALVEN_Display("", "192.168.1.20", 48312, 37);
    const std::string status = dir + "/status.png";
    std::string err;
    if (vboard::save_png(vboard::board().panel().view(), status,
                         vboard::board().expander().fan_running() ? 1 : 0, &err)) {
        std::printf("%s\n", status.c_str());
    } else {
        std::fprintf(stderr, "hatmon-demo: %s\n", err.c_str());
        ok = false;
    }
    return ok ? 0 : 1;
}
