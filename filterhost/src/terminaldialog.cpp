/*
 * Runs a ModalDialog in a curses terminal. It lays out the resource's group boxes, check boxes,
 * radio buttons and buttons as text, moves a focus through them with keys, and passes presses to
 * the dialog's controls until the dialog closes. Needed computes the size that Draw's layout
 * takes, and both Draw and Show compare it with the screen, so a terminal that is too small shows
 * only a message and accepts only Esc or Ctrl-C. Widths are counted in terminal cells through
 * wcswidth, which is why Show sets a UTF-8 locale before initscr. HostText supplies the host's own
 * strings, in German when the UI language is German.
 */
#include "terminaldialog.h"

#include <ncursesw/curses.h>

#include <langinfo.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "filterhost/interrupt.h"

namespace fh {
namespace {

// The controls the user can move between, in resource order, buttons last.
std::vector<Control*> FocusOrder(ModalDialog& dialog) {
    // Controls the resource lists but the dialog cannot find are skipped; other kinds, such as
    // groups, never take focus.
    std::vector<Control*> fields, buttons;
    const DialogResource* res = dialog.Resource();
    for (const ControlResource& cr : res->controls) {
        Control* c = dialog.Find(cr.kind, cr.id);
        if (!c) continue;
        if (cr.kind == "checkbox" || cr.kind == "radio") fields.push_back(c);
        else if (cr.kind == "ok" || cr.kind == "cancel" || cr.kind == "help") buttons.push_back(c);
    }
    fields.insert(fields.end(), buttons.begin(), buttons.end());
    return fields;
}

// Empty when the control has no resource.
std::string Label(Control* c) { return c->Resource() ? c->Resource()->text : ""; }

// Terminal cells a UTF-8 text takes ("ß" is one, not two).
int Cells(const std::string& text) {
    // One wide character for each byte is always enough room, plus the terminator.
    std::wstring wide(text.size() + 1, L'\0');
    std::size_t n = std::mbstowcs(wide.data(), text.c_str(), wide.size());
    // On an invalid multibyte sequence each byte counts as one cell; if wcswidth fails on a
    // non-printable character, each character counts as one.
    if (n == std::size_t(-1)) return int(text.size());
    int cells = ::wcswidth(wide.c_str(), n);
    return cells < 0 ? int(n) : cells;
}

// Rows and columns the dialog needs, as Draw lays it out.
struct Extent {
    int rows = 0, columns = 0;
};
Extent Needed(ModalDialog& dialog) {
    const DialogResource* res = dialog.Resource();
    Extent e;
    // Starts at 3 because Draw puts the title on row 1 and the first control two rows lower.
    int row = 3, widest = Cells(res->title), buttons = 0;
    for (const ControlResource& g : res->controls) {
        if (g.kind == "group") {
            int inside = 0;
            for (const ControlResource& cr : res->controls)
                if (cr.group == g.id && (cr.kind == "checkbox" || cr.kind == "radio")) {
                    ++inside;
                    // The mark "[x] " takes 4 cells and the frame and indent another 4, so a
                    // 10-cell label needs 18 columns.
                    widest = std::max(widest, Cells(cr.text) + 4 + 4);
                }
            widest = std::max(widest, Cells(g.text) + 6);
            // Each group takes one row per control, two frame lines and one blank row.
            row += inside + 3;
        } else if (g.group == 0 && (g.kind == "checkbox" || g.kind == "radio")) {
            ++row;
            widest = std::max(widest, Cells(g.text) + 4 + 2);
        } else if (g.kind == "ok" || g.kind == "cancel" || g.kind == "help") {
            // Buttons share one line: "[ " and " ]" add 4 cells, plus a gap of 2.
            buttons += Cells(g.text) + 4 + 2;
        }
    }
    // One group with two check boxes gives row 3 + 5 = 8, so the dialog needs 11 rows.
    e.rows = row + 3;
    e.columns = std::max(widest, buttons) + 2;
    return e;
}

void WrapText(WINDOW* w, int top, int left, int width, const std::string& text) {
    int row = top;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string para = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        std::string line;
        std::size_t start = 0;
        // The <= lets an empty paragraph still produce one empty line; a word wider than width is
        // printed unbroken on a line of its own.
        while (start <= para.size()) {
            std::size_t space = para.find(' ', start);
            std::string word = para.substr(start, space == std::string::npos ? std::string::npos : space - start);
            if (!line.empty() && Cells(line) + 1 + Cells(word) > width) {
                mvwaddstr(w, row++, left, line.c_str());
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
            if (space == std::string::npos) break;
            start = space + 1;
        }
        // Prints the last line of each paragraph; a blank line in the text leaves one blank row.
        mvwaddstr(w, row++, left, line.c_str());
    }
}

}  // namespace

std::string HostText(const std::string& english) {
    // Exact-match lookup: a text not in the table, or any UI language other than German, comes
    // back unchanged.
    if (UiLanguage() != LanguageCode::German) return english;
    static const std::pair<const char*, const char*> kGerman[] = {
        {"Tab/arrows move, Space toggles, Enter OK, Esc cancel, F1 help",
         "Tab/Pfeile: weiter, Leertaste: an/aus, Enter: OK, Esc: Abbrechen, F1: Hilfe"},
        {"Press any key to return to the dialog.", "Eine beliebige Taste führt zurück zum Dialog."},
        {"Cancelled; nothing was changed.", "Abgebrochen; nichts wurde geändert."},
        {"Saved to ", "Gespeichert in "},
        {"The terminal is too small for this dialog: it needs ",
         "Das Terminal ist für diesen Dialog zu klein: er braucht "},
        {". Enlarge it, or press Esc to cancel.", ". Vergrößern Sie es oder brechen Sie mit Esc ab."},
    };
    for (const auto& [en, de] : kGerman)
        if (english == en) return de;
    return english;
}

namespace {

void Draw(ModalDialog& dialog, const std::vector<Control*>& order, std::size_t focus) {
    const DialogResource* res = dialog.Resource();
    erase();
    const Extent needed = Needed(dialog);
    // Uses the same Extent that Show uses to filter keys, so the message and the key filter agree.
    if (LINES < needed.rows || COLS < needed.columns) {
        // A broken layout would hide buttons; say what is needed instead.
        const std::string what = HostText("The terminal is too small for this dialog: it needs ") +
                                 std::to_string(needed.columns) + " x " + std::to_string(needed.rows) +
                                 HostText(". Enlarge it, or press Esc to cancel.");
        WrapText(stdscr, 0, 0, std::max(10, COLS - 1), what);
        refresh();
        return;
    }
    // At least 56 columns when the screen allows it, and never more than the screen width minus 2.
    int width = std::min(COLS - 2, std::max(56, needed.columns));
    int left = std::max(0, (COLS - width) / 2);
    int row = 1;
    attron(A_BOLD);
    mvaddstr(row, left, res->title.c_str());
    attroff(A_BOLD);
    row += 2;
    auto drawControl = [&](Control* c, int r, int col) {
        // A focus past the end, as with an empty order, highlights nothing.
        bool focused = focus < order.size() && order[focus] == c;
        std::string mark;
        // Any kind other than checkbox is treated as a radio button; only those two kinds are
        // passed to drawControl.
        if (c->Kind() == "checkbox") mark = static_cast<CheckBox*>(c)->IsChecked() ? "[x] " : "[ ] ";
        else mark = static_cast<RadioButton*>(c)->IsChecked() ? "(*) " : "( ) ";
        if (focused) attron(A_REVERSE);
        mvaddstr(r, col, (mark + Label(c)).c_str());
        if (focused) attroff(A_REVERSE);
    };
    // Group boxes frame the controls that name them.
    for (const ControlResource& g : res->controls) {
        if (g.kind != "group") continue;
        std::vector<Control*> inside;
        for (const ControlResource& cr : res->controls)
            if (cr.group == g.id && (cr.kind == "checkbox" || cr.kind == "radio"))
                if (Control* c = dialog.Find(cr.kind, cr.id)) inside.push_back(c);
        // Two frame rows around one row for each control that was found.
        int height = int(inside.size()) + 2;
        // Plain ASCII frames read the same in every terminal and capture.
        mvhline(row, left, '-', width);
        mvhline(row + height - 1, left, '-', width);
        mvvline(row, left, '|', height);
        mvvline(row, left + width - 1, '|', height);
        for (int y : {row, row + height - 1})
            for (int x : {left, left + width - 1}) mvaddch(y, x, '+');
        mvaddstr(row, left + 2, (" " + g.text + " ").c_str());
        for (std::size_t i = 0; i < inside.size(); ++i) drawControl(inside[i], row + 1 + int(i), left + 2);
        // Leaves one blank row after each box.
        row += height + 1;
    }
    // Controls outside any group.
    for (const ControlResource& cr : res->controls)
        if (cr.group == 0 && (cr.kind == "checkbox" || cr.kind == "radio"))
            if (Control* c = dialog.Find(cr.kind, cr.id)) drawControl(c, row++, left + 2);
    int col = left;
    for (Control* c : order) {
        if (c->Kind() != "ok" && c->Kind() != "cancel" && c->Kind() != "help") continue;
        // The loop only runs when order has members, and Show keeps focus within its size.
        bool focused = order[focus] == c;
        std::string text = "[ " + Label(c) + " ]";
        if (focused) attron(A_REVERSE);
        mvaddstr(row + 1, col, text.c_str());
        if (focused) attroff(A_REVERSE);
        col += Cells(text) + 2;
    }
    const std::string hint = HostText("Tab/arrows move, Space toggles, Enter OK, Esc cancel, F1 help");
    // The hint is left out when four or fewer rows remain below the controls.
    if (row + 4 < LINES) WrapText(stdscr, row + 3, left, std::max(10, COLS - left - 1), hint);
    refresh();
}

// Each button is looked up by its kind with id 1.
PushButton* Button(ModalDialog& dialog, const char* kind) { return static_cast<PushButton*>(dialog.Find(kind, 1)); }

}  // namespace

void TerminalDialogBackend::Show(ModalDialog& dialog) {
    // The resource texts are UTF-8: without a UTF-8 character type the
    // library would draw each byte of "ß" as a cell of its own.
    if (!std::setlocale(LC_ALL, "")) std::setlocale(LC_CTYPE, "");
    // Forces C.UTF-8 for character handling when the environment's codeset is something else.
    if (std::string(nl_langinfo(CODESET)) != "UTF-8") std::setlocale(LC_CTYPE, "C.UTF-8");
    initscr();
    // Raw: Ctrl-C arrives as a key (3) and cancels like Esc.
    raw();
    noecho();
    keypad(stdscr, TRUE);
    // Esc is taken after 25 ms instead of waiting for a possible escape sequence.
    set_escdelay(25);
    curs_set(0);
    std::vector<Control*> order = FocusOrder(dialog);
    std::size_t focus = 0;
    while (dialog.IsOpen()) {
        Draw(dialog, order, focus);
        int key = getch();
        Control* current = focus < order.size() ? order[focus] : nullptr;
        // Recomputed after each key, so a resize counts on the next pass.
        const bool tooSmall = LINES < Needed(dialog).rows || COLS < Needed(dialog).columns;
        if (tooSmall && key != 27 && key != 3) continue;
        // When getch returns ERR and an interrupt is pending, the key is treated as Ctrl-C.
        if (key == ERR && Interrupted()) key = 3;
        switch (key) {
        case '\t':
        case KEY_DOWN:
        case KEY_RIGHT:
            // Wraps from the last control to the first; going backwards adds size minus 1 so the
            // index never drops below zero.
            if (!order.empty()) focus = (focus + 1) % order.size();
            break;
        case KEY_BTAB:
        case KEY_UP:
        case KEY_LEFT:
            if (!order.empty()) focus = (focus + order.size() - 1) % order.size();
            break;
        case ' ':
            if (!current) break;
            if (current->Kind() == "checkbox") {
                auto* box = static_cast<CheckBox*>(current);
                box->SetChecked(!box->IsChecked());
            } else if (current->Kind() == "radio") {
                static_cast<RadioButton*>(current)->SetChecked(true);
            } else {
                // Space on a focused button presses it, just as Enter would.
                static_cast<PushButton*>(current)->Click();
            }
            break;
        case '\n':
        case '\r':
        case KEY_ENTER:
            // Enter presses the focused button, else OK.
            if (current && (current->Kind() == "cancel" || current->Kind() == "help"))
                static_cast<PushButton*>(current)->Click();
            else if (PushButton* ok = Button(dialog, "ok")) ok->Click();
            break;
        case 27:  // Esc
        case 3:   // Ctrl-C
            // Cancel is pressed through its control when there is one, so the dialog's own
            // handling runs; otherwise the dialog is closed with 0.
            if (PushButton* cancel = Button(dialog, "cancel")) cancel->Click();
            else dialog.Close(0);
            break;
        case KEY_F(1):
        case '?':
            if (PushButton* help = Button(dialog, "help")) help->Click();
            break;
        default: break;
        }
    }
    // Reached once a Click or Close has closed the dialog.
    endwin();
}

// Draws the title and help text over the whole screen and returns after one key; nothing here
// redraws the dialog.
void TerminalDialogBackend::ShowHelp(ModalDialog& dialog) {
    const DialogResource* res = dialog.Resource();
    erase();
    // Help text wraps at 70 cells, or at the screen width minus 4 if that is smaller.
    int width = std::min(COLS - 4, 70);
    attron(A_BOLD);
    mvaddstr(1, 2, res->title.c_str());
    attroff(A_BOLD);
    WrapText(stdscr, 3, 2, width, res->help);
    mvaddstr(LINES - 2, 2, HostText("Press any key to return to the dialog.").c_str());
    refresh();
    getch();
}

}  // namespace fh
