/*
 * Turns the command line into an Options value and describes every option from one table,
 * kOptionHelp. That table's command bits are shared by the parser's check, --help, the completion
 * script and OptionsOf. ParseOptions walks the arguments once, checks each value as it reads it,
 * and records the long name of every recognised option in Options::given. CheckOptionsFor later
 * compares that list with the command's bit and refuses an option the command does not take.
 * PrintHelp, PrintKeys and PrintBashCompletion print from the same table and from the registry's
 * formats and option keys.
 */
#include "cli.h"

#include <algorithm>
#include <cstdio>

#include "filterhost/error.h"
#include "filterhost/registry.h"
#include "host/resource.h"

namespace fh {
namespace {

uint64_t ParseNumber(const std::string& flag, const std::string& text, uint64_t max) {
    // Only bare digits pass, so a sign, a space or an empty value is refused here rather than by
    // stoull. At most 19 digits keeps stoull below the uint64_t limit: the largest 19-digit number
    // is about 1e19, under 2^64 (about 1.8e19). No out_of_range can escape.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19)
        throw Error(Fault::Usage, flag + " needs a whole number, not \"" + text + "\"");
    uint64_t v = std::stoull(text);
    // Each caller passes the largest value its field holds. The narrowing casts at the call sites
    // therefore never lose bits; --dpi, for example, caps at 1000000 before the cast to uint32_t.
    if (v > max) throw Error(Fault::Usage, flag + " must be at most " + std::to_string(max));
    return v;
}

uint8_t ParseDisposal(const std::string& d) {
    // The three names map to 0, 1 and 3; no name yields 2.
    if (d == "none") return 0;
    if (d == "background") return 1;
    if (d == "previous") return 3;
    throw Error(Fault::Usage, "--disposal takes none, background or previous, not \"" + d + "\"");
}

const char* LongName(const std::string& arg);
// The option a mistyped one most likely meant, or null.
const char* Nearest(const std::string& arg);

}  // namespace

std::string ModulesArgument(const std::vector<std::string>& args) {
    // Empty when no --modules is given, so callers can tell "not given" apart from a folder.
    std::string dir;
    // A scan of its own, separate from ParseOptions, that reads nothing after "--". If --modules
    // appears more than once, the last one wins. A trailing "--modules" with no value after it is
    // ignored here instead of being an error.
    for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        // substr(10) drops the ten characters of "--modules=", so "--modules=/x" gives "/x".
        if (args[i] == "--modules" && i + 1 < args.size()) dir = args[++i];
        else if (args[i].rfind("--modules=", 0) == 0) dir = args[i].substr(10);
    }
    return dir;
}

Options ParseOptions(const std::vector<std::string>& args) {
    Options o;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        // After "--" every argument is a file name, even one that starts
        // with a dash.
        if (optionsEnded) {
            o.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        std::string value;
        bool hasInline = false;
        // Only long options split at '=', and only at the first one, so "--set=K=V" gives the
        // value "K=V". A short form such as "-j=3" is not split and reaches the -j prefix branch,
        // where "=3" fails as a number.
        if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            value = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
            hasInline = true;
        }
        // Either the inline value or the next argument, which it consumes by advancing i so the
        // main loop skips it. If nothing follows, it reports the option by name, e.g. "--to needs
        // a value".
        auto next = [&]() -> std::string {
            if (hasInline) return value;
            if (i + 1 >= args.size()) throw Error(Fault::Usage, a + " needs a value");
            return args[++i];
        };
        // given holds canonical long names: "-q" is stored as "--quiet" and "--colours" as
        // "--colors". --help and --version are not in the table, so they are never stored and
        // never refused later. "-j3" is not matched here either and is added by its own branch
        // below.
        if (const char* name = LongName(a)) o.given.push_back(name);
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else if (a == "--quiet" || a == "-q") {
            o.quiet = true;
        } else if (a == "--partial") {
            o.partial = true;
        } else if (a == "--set") {
            std::string kv = next();
            std::size_t eq = kv.find('=');
            // eq == 0 refuses "=png", a key with no name. An empty value, as in "key=", passes on
            // to CheckOption to judge.
            if (eq == std::string::npos || eq == 0)
                throw Error(Fault::Usage, "--set needs KEY=VALUE, not \"" + kv + "\"");
            std::string key = kv.substr(0, eq), val = kv.substr(eq + 1);
            if (std::string why = CheckOption(key, val); !why.empty()) throw Error(Fault::Usage, "--set: " + why);
            // Each --set is appended, so a key given twice appears twice, in command-line order.
            o.sets.emplace_back(key, val);
        } else if (a == "--options") {
            o.optionsFile = next();
        } else if (a == "--modules") {
            o.modules = next();
        } else if (a == "--to") {
            o.to = next();
        } else if (a == "--max-pixels") {
            o.maxPixels = ParseNumber(a, next(), UINT64_MAX / 2);
        } else if (a == "--dpi") {
            o.dpi = uint32_t(ParseNumber(a, next(), 1000000));
            // Zero passes ParseNumber's range, so it is refused separately.
            if (*o.dpi == 0) throw Error(Fault::Usage, "--dpi must be above 0");
        } else if (a == "--delay") {
            std::string list = next();
            // A later --delay replaces the whole list instead of adding to it.
            o.delays.clear();
            // The bound is <= so that a trailing comma yields a last empty field, which
            // ParseNumber refuses. For "5,10": at=0 takes "5", at=2 takes "10" with comma set to
            // size 4, at=5 ends. An empty list is refused the same way.
            for (std::size_t at = 0; at <= list.size();) {
                std::size_t comma = std::min(list.find(',', at), list.size());
                o.delays.push_back(uint32_t(ParseNumber(a, list.substr(at, comma - at), 65535)));
                at = comma + 1;
            }
        } else if (a == "--loop") {
            // The count stored is N; the animation plays N + 1 times, at
            // most 65535 stored repetitions, so 65534 is the largest N an
            // animation's play count (16 bits) holds.
            o.loop = uint32_t(ParseNumber(a, next(), 65534));
        } else if (a == "--disposal") {
            o.disposal = ParseDisposal(next());
        } else if (a == "--colors" || a == "--colours") {
            o.colors = uint16_t(ParseNumber(a, next(), 256));
            // The parser caps at 256; the floor of 2 is checked here, so 0 and 1 fail with the
            // range message.
            if (*o.colors < 2) throw Error(Fault::Usage, a + " takes 2 to 256");
        } else if (a == "--max-bytes") {
            o.maxBytes = ParseNumber(a, next(), UINT64_MAX / 2);
            if (*o.maxBytes == 0) throw Error(Fault::Usage, "--max-bytes must be at least 1");
        } else if (a == "--lossy") {
            o.lossy = uint16_t(ParseNumber(a, next(), 200));
        } else if (a == "--dither") {
            std::string d = next();
            if (d != "none" && d != "diffuse")
                throw Error(Fault::Usage, "--dither takes none or diffuse, not \"" + d + "\"");
            o.dither = d == "diffuse";
        } else if (a == "--no-optimize") {
            o.noOptimize = true;
        } else if (a == "--size") {
            o.size = uint32_t(ParseNumber(a, next(), 65535));
            if (*o.size == 0) throw Error(Fault::Usage, "--size must be at least 1");
        } else if (a == "--frame") {
            o.frame = uint32_t(ParseNumber(a, next(), 65534));
        } else if (a == "--output-dir") {
            o.outputDir = next();
        } else if (a == "--files-from") {
            o.filesFrom = next();
        } else if (a == "-0" || a == "--null") {
            o.nulSeparated = true;
        } else if (a == "-j" || a == "--jobs") {
            o.jobs = unsigned(ParseNumber(a, next(), 64));
            // A maximum of 64, and 0 is refused. Without -j the batch code picks one worker per
            // core.
            if (o.jobs == 0) throw Error(Fault::Usage, a + " must be at least 1");
        } else if (a.rfind("-j", 0) == 0 && a.size() > 2) {
            // LongName does not know "-j3", so the canonical name is recorded by hand.
            // CheckOptionsFor can then refuse -j3 for a command other than convert, as it does -j
            // 3.
            o.given.push_back("--jobs");
            o.jobs = unsigned(ParseNumber("-j", a.substr(2), 64));
            if (o.jobs == 0) throw Error(Fault::Usage, "-j must be at least 1");
        } else if (a == "--report") {
            std::string kind = next();
            if (kind != "json") throw Error(Fault::Usage, "--report takes json, not \"" + kind + "\"");
            o.jsonReport = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            const char* meant = Nearest(a);
            throw Error(Fault::Usage,
                        "unknown option " + a + (meant ? std::string(" (did you mean ") + meant + "?)" : ""));
        } else {
            // args[i] rather than a, because a may already have lost an "=..." suffix. Only "--"
            // arguments are split, though, so the two are equal here.
            o.positional.push_back(args[i]);
        }
    }
    return o;
}

const char* Version() { return FILTERHOST_VERSION; }

namespace {

// The commands, as bits of the table below.
enum : unsigned {
    // Bit i stands for kCommands[i], so the two lists must keep the same order. "help" is last and
    // has no bit.
    kConvert = 1u << 0,
    kAnimate = 1u << 1,
    kInfo = 1u << 2,
    kThumbnail = 1u << 3,
    kFormats = 1u << 4,
    kOptionsCommand = 1u << 5,
    kConfig = 1u << 6,
    kCompletion = 1u << 7,
    kWriting = kConvert | kAnimate | kThumbnail,                             // the commands that write a picture
    kReading = kWriting | kInfo,                                             // the commands that read one
    kTable = kReading | kFormats | kOptionsCommand | kConfig | kCompletion,  // the format table's users
};

// CommandBit and PrintBashCompletion skip the last entry, "help", when matching bits. Only the
// completion's list of command words includes it.
constexpr const char* kCommands[] = {"convert", "animate", "info",       "thumbnail", "formats",
                                     "options", "config",  "completion", "help"};

// One row serves --help, the completion script, the parser's name lookup and the command check.
// Adding an option needs a row here as well as a branch in ParseOptions.
struct OptionHelp {
    const char* name;
    const char* value;  // null: a flag
    const char* text;
    unsigned commands;      // which take it
    const char* shortName;  // or null
};
// The options as --help, the parser's check, the manual's test and the
// completion know them.
constexpr OptionHelp kOptionHelp[] = {
    {"--set", "KEY=VALUE", "an option of a plug-in for this run only (not stored)", kReading, nullptr},
    // Like --modules, taken by every command that uses the format table, so
    // that an alias or a script may give it always.
    {"--options", "FILE", "option file (default $XDG_CONFIG_HOME/filterhost/options.conf)", kTable, nullptr},
    {"--to", "FORMAT", "output format:", kWriting, nullptr},  // the table's extensions follow
    {"--dpi", "N", "give the picture a physical size of N pixels per inch", kWriting, nullptr},
    {"--max-pixels", "N", "refuse pictures larger than N pixels (default 268435456; thumbnail 16777216)", kReading,
     nullptr},
    {"--modules", "DIR", "where the plug-ins are (default: lib/filterhost of the installation)", kTable, nullptr},
    {"--partial", nullptr, "write what could be decoded of a file that ends early", kWriting, nullptr},
    {"--quiet", nullptr, "no progress bar (and no summary line after many files)", kWriting, "-q"},
    {"--delay", "CS[,CS...]", "animate: delay in hundredths of a second, one for all or one a frame (default 10)",
     kAnimate, nullptr},
    {"--loop", "N", "animate: repetitions after the first play, 0 for endless (default 0)", kAnimate, nullptr},
    {"--disposal", "MODE", "animate: none, background or previous", kAnimate, nullptr},
    {"--colors", "N", "outputs with a palette: at most N colours (2-256; also --colours); no more stay exact", kWriting,
     nullptr},
    {"--dither", "MODE",
     "outputs with a palette: none or diffuse (default for stills; animations are not dithered unless asked)", kWriting,
     nullptr},
    {"--lossy", "N",
     "GIF: fewer bytes for colours moved a little, 0 (lossless) to 200 (most); pixels stay near their colour", kWriting,
     nullptr},
    {"--max-bytes", "N",
     "GIF: the best picture that fits in N bytes (the least --lossy that fits, then fewer colours), or none", kWriting,
     nullptr},
    {"--no-optimize", nullptr, "animations: store every frame whole (default: only what changes)", kConvert | kAnimate,
     nullptr},
    {"--frame", "N", "an animation's frame N (from 0) as shown on screen", kConvert | kThumbnail, nullptr},
    {"--output-dir", "DIR", "convert many inputs into DIR, each named after its input", kConvert, nullptr},
    {"--files-from", "FILE", "convert: read the inputs from FILE, one a line ('-': standard input)", kConvert, nullptr},
    {"--null", nullptr, "with --files-from: names end with NUL, not a new line", kConvert, "-0"},
    {"--jobs", "N", "with --output-dir: convert that many files at once (default: one per core)", kConvert, "-j"},
    {"--report", "json", "with --output-dir: one JSON line per file on standard output", kConvert, nullptr},
    {"--json", nullptr, "info: one JSON object per file", kInfo, nullptr},
    {"--size", "N", "thumbnail: the longer side in pixels (default 256)", kThumbnail, nullptr},
};

unsigned CommandBit(const std::string& command) {
    // Stops before "help", so "help" and any unknown word give 0. Callers treat 0 as "no check".
    for (std::size_t i = 0; i < std::size(kCommands) - 1; ++i)
        if (command == kCommands[i]) return 1u << i;
    return 0;
}

const OptionHelp* FindOption(std::string_view name) {
    for (const OptionHelp& o : kOptionHelp)
        if (name == o.name || (o.shortName && name == o.shortName)) return &o;
    // The British spelling resolves to the --colors row, so both spellings share one entry in
    // given and in the command check.
    if (name == "--colours") return FindOption("--colors");
    return nullptr;
}

// The long name of a recognised option, or null (also for --help and
// --version, which every command takes).
// Two edits at most (a letter missing, added, changed or two swapped), as
// git suggests a command.
const char* Nearest(const std::string& arg) {
    // Edit distance that also counts a swap of two neighbouring letters as one edit; each cell is
    // the cheapest way to turn a's first i characters into b's first j. The dashes count too:
    // "-quiet" is 1 from "--quiet", and "--qiuet" is 1 by the swap rule.
    auto distance = [](const std::string& a, const std::string& b) {
        std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
        for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
        for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i)
            for (std::size_t j = 1; j <= b.size(); ++j) {
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        return d[a.size()][b.size()];
    };
    const char* best = nullptr;
    // Starting at 3 with a strict < keeps only candidates two edits away or closer. On a tie the
    // first one found wins, so --help and --version come before the table's rows.
    std::size_t bestDistance = 3;
    for (const char* name : {"--help", "--version"})
        if (std::size_t n = distance(arg, name); n < bestDistance) best = name, bestDistance = n;
    for (const OptionHelp& o : kOptionHelp)
        if (std::size_t n = distance(arg, o.name); n < bestDistance) best = o.name, bestDistance = n;
    return best;
}

const char* LongName(const std::string& arg) {
    const OptionHelp* o = FindOption(arg);
    return o ? o->name : nullptr;
}

std::string DialogPlugins(const char* separator) {
    std::string names;
    // Module names are joined in the registry's order. The result is empty if no format has a
    // dialog.
    for (const FormatEntry& f : Formats())
        if (f.HasDialog()) names += (names.empty() ? "" : separator) + f.module;
    return names;
}

// The completion script; @NAME@ marks what the tables fill in: the
// commands, each command's options, KEY=VALUE pairs, plug-ins with a
// dialog, output formats.
constexpr const char* kBashCompletion = R"SH(# bash completion for filterhost; made by 'filterhost completion bash'.
_filterhost() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local line=${COMP_LINE:0:COMP_POINT}
    local word=${line##*[[:space:]]}
    local commands="@COMMANDS@"
    local keys="@KEYS@" dialogs="@DIALOGS@" outputs="@OUTPUTS@"
    local command=${COMP_WORDS[1]:-} options=""
    case $command in
@OPTIONS@    esac
    COMPREPLY=()
    # --set KEY=VALUE: bash splits the word at '=' (COMP_WORDBREAKS), so the
    # whole word as typed is completed and what bash counts as words of its
    # own before the last '=' is left out. Not as file names: those would
    # have their '=' quoted.
    local before=${line%"$word"}
    if [[ $options == *--set* ]] && [[ $before =~ --set[[:space:]]+$ || $word == --set=* ]]; then
        compopt +o filenames 2>/dev/null
        local given=${word#--set=}
        COMPREPLY=($(compgen -W "$keys" -- "$given"))
        if [[ $given == *=* ]]; then
            [[ $COMP_WORDBREAKS == *=* ]] && COMPREPLY=("${COMPREPLY[@]#${given%=*}=}")
        else
            local i
            for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=${COMPREPLY[i]%%=*}=; done
            COMPREPLY=($(printf '%s\n' "${COMPREPLY[@]}" | sort -u))
            compopt -o nospace 2>/dev/null
        fi
        return
    fi
    case $prev in
        --to) COMPREPLY=($(compgen -W "$outputs" -- "$cur")); return ;;
        --disposal) COMPREPLY=($(compgen -W "none background previous" -- "$cur")); return ;;
        --dither) COMPREPLY=($(compgen -W "none diffuse" -- "$cur")); return ;;
        --report) COMPREPLY=($(compgen -W "json" -- "$cur")); return ;;
        --options|--files-from) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --modules|--output-dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        --dpi|--max-pixels|--delay|--loop|--colors|--colours|--lossy|--max-bytes|--jobs|-j|--frame|--size) return ;;
    esac
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help --version --" -- "$cur"))
        return
    fi
    case $command in
        options) ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "$dialogs" -- "$cur")) ;;
        config)
            local names=$(printf '%s\n' $keys | sed 's/=.*//' | sort -u)
            if ((COMP_CWORD == 2)); then
                COMPREPLY=($(compgen -W "list get set unset keys" -- "$cur"))
            elif ((COMP_CWORD == 3)) && [[ ${COMP_WORDS[2]} =~ ^(get|set|unset)$ ]]; then
                COMPREPLY=($(compgen -W "$names" -- "$cur"))
            elif ((COMP_CWORD == 4)) && [[ ${COMP_WORDS[2]} == set ]]; then
                local values=$(printf '%s\n' $keys | sed -n "s/^${COMP_WORDS[3]}=//p")
                COMPREPLY=($(compgen -W "$values" -- "$cur"))
            fi ;;
        completion) ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "bash" -- "$cur")) ;;
        help) ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
        formats) ;;
        *) COMPREPLY=($(compgen -f -- "$cur")) ;;
    esac
}
complete -o filenames -F _filterhost filterhost
)SH";

}  // namespace

void PrintHelp() {
    // %-19s pads the plug-in names, joined by '|', so the description lines up with the other
    // commands.
    std::printf(
        "usage: filterhost COMMAND [ARGS] [OPTIONS]\n"
        "\n"
        "Commands:\n"
        "  convert INPUT OUTPUT        convert a picture; '-' is standard input or output\n"
        "  convert INPUT... --output-dir DIR [--to FORMAT]\n"
        "                              convert many pictures (default format png)\n"
        "  info FILE...                what a file holds: format, size, depth, frames\n"
        "  animate OUT FRAME...        make an animation (OUT.gif, or OUT.dcx of pages) from pictures\n"
        "  thumbnail INPUT OUTPUT [--size N]\n"
        "                              a small picture, its longer side N (default 256)\n"
        "  formats                     list the formats and the plug-ins found\n"
        "  options %-19s edit a plug-in's options in a dialog (needs a terminal)\n"
        "  config list | get KEY | set KEY VALUE | unset KEY | keys\n"
        "                              read or change the stored options\n"
        "  completion bash             print the shell completion script\n"
        "\n"
        "Options:\n",
        DialogPlugins("|").c_str());
    for (const OptionHelp& o : kOptionHelp) {
        // Builds the left column, e.g. "--quiet, -q" or "--to FORMAT", padded to 18 characters
        // below; longer names push the text right instead of being cut.
        std::string left = std::string(o.name) + (o.shortName ? std::string(", ") + o.shortName : "") +
                           (o.value ? std::string(" ") + o.value : "");
        std::string text = o.text;
        // The --to row ends with the writable formats' names from WritableNames, so its list grows
        // with the plug-ins found.
        if (std::string_view(o.name) == "--to") text += " " + WritableNames();
        std::printf("  %-18s %s\n", left.c_str(), text.c_str());
    }
    std::printf(
        "  --help, -h, --version  (after any command too)\n"
        "  --                 end of the options\n"
        "A value follows its option or an '=' (--to=png); -j3 is -j 3. Each command takes only the\n"
        "options that do something for it.\n\nOptions read by the plug-ins:\n");
    // Each format says what its options mean, in German too where its dialog
    // speaks German.
    const bool german = UiLanguage() == LanguageCode::German;
    for (const OptionKey* k : OptionKeys()) {
        std::string values;
        for (std::string_view v : k->values) values += (values.empty() ? "" : ", ") + std::string(v);
        // An empty German meaning falls back to the English one, so a key never prints without a
        // meaning.
        std::printf("  %-24s %s (default %s): %s\n", std::string(k->key).c_str(), values.c_str(),
                    std::string(k->defaultValue).c_str(),
                    std::string(german && !k->meaningGerman.empty() ? k->meaningGerman : k->meaning).c_str());
    }
}

void PrintKeys() {
    // One line per key: the key, then each value it accepts, separated by spaces. This is the form
    // the config command's "keys" prints.
    for (const OptionKey* k : OptionKeys()) {
        std::printf("%s", std::string(k->key).c_str());
        for (std::string_view v : k->values) std::printf(" %s", std::string(v).c_str());
        std::printf("\n");
    }
}

// Made from the same tables as --help and the registry, so that it cannot
// drift from them.
void PrintBashCompletion() {
    std::string commands, options, keys;
    for (const char* c : kCommands) commands += (commands.empty() ? "" : " ") + std::string(c);
    // i + 1 stops before "help", so every command that has a bit gets a case arm, even one that
    // takes no option and gets options="".
    for (std::size_t i = 0; i + 1 < std::size(kCommands); ++i) {
        std::string names;
        for (const OptionHelp& o : kOptionHelp)
            if (o.commands & (1u << i)) {
                names += (names.empty() ? "" : " ") + std::string(o.name);
                if (o.shortName) names += " " + std::string(o.shortName);
            }
        // The eight spaces indent each arm inside the script's case statement, which @OPTIONS@
        // opens.
        options += "        " + std::string(kCommands[i]) + ") options=\"" + names + "\" ;;\n";
    }
    for (const OptionKey* k : OptionKeys())
        for (std::string_view v : k->values)
            keys += (keys.empty() ? "" : " ") + std::string(k->key) + "=" + std::string(v);
    std::vector<std::string> extensions;
    for (const FormatEntry& f : Formats())
        if (f.role == Role::Export) extensions.insert(extensions.end(), f.extensions.begin(), f.extensions.end());
    std::sort(extensions.begin(), extensions.end());
    std::string outputs;
    for (const std::string& e : extensions) outputs += (outputs.empty() ? "" : " ") + e;
    std::string script = kBashCompletion;
    auto fill = [&](const std::string& mark, const std::string& value) {
        // Replaces the first occurrence only, and each mark occurs once in the script. If a mark
        // were missing, find would return npos and std::string::replace would throw
        // std::out_of_range.
        script.replace(script.find(mark), mark.size(), value);
    };
    fill("@COMMANDS@", commands);
    fill("@OPTIONS@", options);
    fill("@KEYS@", keys);
    fill("@DIALOGS@", DialogPlugins(" "));
    fill("@OUTPUTS@", outputs);
    std::fputs(script.c_str(), stdout);
}

void CheckOptionsFor(const std::string& command, const Options& o) {
    const unsigned bit = CommandBit(command);
    // Options given with "help" also pass, because CommandBit returns 0 for it.
    if (!bit) return;  // an unknown command is refused as such
    for (const std::string& name : o.given) {
        const OptionHelp* option = FindOption(name);
        // A name absent from the table is skipped. An option the command takes passes, since &
        // binds tighter than ||.
        if (!option || option->commands & bit) continue;
        std::string takers;
        for (std::size_t i = 0; i < std::size(kCommands) - 1; ++i)
            if (option->commands & (1u << i)) takers += (takers.empty() ? "" : ", ") + std::string(kCommands[i]);
        // Only the first misplaced option is reported. For example, thumbnail's --size given to
        // convert gives "--size does not apply to convert (it applies to thumbnail)".
        throw Error(Fault::Usage, name + " does not apply to " + command + " (it applies to " + takers + ")");
    }
}

std::vector<std::string> OptionsOf(const std::string& command) {
    std::vector<std::string> names;
    const unsigned bit = CommandBit(command);
    // Long names only, with no short forms, in table order. An unknown command or "help" gives an
    // empty list.
    for (const OptionHelp& o : kOptionHelp)
        if (o.commands & bit) names.push_back(o.name);
    return names;
}

}  // namespace fh
