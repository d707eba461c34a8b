// One conversion's path: the input's format from its content, the import
// (through a plug-in or the host's own reader), the export (through a
// plug-in or the host's own writer), and the reason for every failure.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "filterhost/interrupt.h"
#include "filterhost/plugins.h"
#include "filterhost/readcontext.h"
#include "filterhost/request.h"
#include "host/graphic.h"
#include "host/optionstore.h"

class CallScope;
class Stream;

namespace fh {

// Where a picture goes: a writer row of the format table.
struct OutputTarget {
    const FormatEntry* entry = nullptr;
    std::string Name() const;
    bool Can(uint32_t capability) const { return entry->Can(capability); }
};

// The part of a file name after its last dot (in its last component), or
// empty.
std::string ExtensionOf(const std::string& path);
// From --to, else from the output's extension. Throws Error(Fault::Usage) when neither
// names a format.
OutputTarget ChooseOutput(const Request& options, const std::string& path);

// What one command run shares across its conversions.
class Pipeline {
public:
    // `sayOptionProblems`: warn about the option file (once per command,
    // not once per worker of a batch).
    explicit Pipeline(const Request& options, bool sayOptionProblems = true);

    // `stillOutput`: only the first frame of an animation is needed.
    // `onFrame`: an animation's frames are handed over one at a time as they
    // are decoded (see ReadContext::onFrame) and the result is empty; other
    // inputs are returned as usual.
    Graphic Import(const std::string& path, bool stillOutput = false,
                   const decltype(ReadContext::onFrame)& onFrame = {});
    void Export(Graphic graphic, const OutputTarget& target, const std::string& path, Stream& out);
    // Export to the file (or '-', a device, a FIFO) `path`, through the safe
    // path of WriteOutput: nothing is left of a failed or cancelled write.
    void Write(const Graphic& graphic, const OutputTarget& target, const std::string& path);
    OptionStore& Store() { return store_; }
    // A picture of at least this longer side is enough: an input that
    // stores several sizes is read at the smallest that is (unless --set
    // names one). 0: whatever the options say.
    void SetWantedSize(int32_t longerSide) { wantedSize_ = longerSide; }
    // The pixel limit in place of --max-pixels and the default (a
    // thumbnail's own, what an animation's frames leave), and its name in a
    // refusal.
    void SetPixelLimit(uint64_t limit, std::string name) {
        pixelLimit_ = limit;
        pixelLimitName_ = std::move(name);
    }
    // Why a still output takes the first frame of an animation, for the
    // warning that says so ("is ..." follows the frame count).
    // Empty: a still output says nothing of the frames it leaves.
    void SetStillWhy(std::string why) { stillWhy_ = std::move(why); }
    const std::string& StillWhy() const { return stillWhy_; }
    // Outputs written for speed rather than the least bytes (thumbnails).
    void SetFastOutput(bool fast) { fastOutput_ = fast; }
    // The format the last Import read, or null.
    const FormatEntry* LastFormat() const { return lastFormat_; }
    // One page alone is wanted (--frame N): a format of pages decodes only
    // that page and gives it as a still. A still output asks for page 0.
    void SetOnlyPage(std::optional<uint32_t> page) { onlyPage_ = page; }
    // Whether the frames to export are pages, each whole at its own size
    // (set by Import from the format read; animate sets it for its inputs):
    // a format of pages then keeps them as they are rather than as shown.
    void SetFramesArePages(bool pages) { framesArePages_ = pages; }
    bool FramesArePages() const { return framesArePages_; }
    // The formats this pipeline has read or written.
    const std::set<const FormatEntry*>& Used() const { return used_; }

private:
    Graphic ImportWithPlugin(const FormatEntry& plugin, const std::string& path, Stream& stream, uint64_t size);
    [[noreturn]] void ExportFailed(const FormatEntry& format, const OutputTarget& target, const std::string& path,
                                   const Stream& stream, const CallScope& scope) const;
    void WithinBytes(const Graphic& reduced, const Graphic& unreduced, const FormatEntry& format,
                     const OutputTarget& target, const std::string& path, Stream& out, GraphicExportFn exportFn,
                     const CallScope& scope);
    uint64_t InputCap() const;
    uint64_t PixelLimit() const;
    // For a wanted size: sets the plug-in's size option to the smallest
    // value that is enough and returns its index, or kNoChoice.
    static constexpr std::size_t kNoChoice = std::size_t(-1);
    std::size_t ChooseSize(const FormatEntry& format);
    // The index of the size the options choose now, or kNoChoice.
    std::size_t SizeInUse(const FormatEntry& format) const;
    void Finished(const std::string& path);
    template <typename Step>
    void Guarded(const std::string& path, const CallScope& scope, Step step);

    const Request& options_;
    OptionStore store_;
    Progress progress_;
    int32_t wantedSize_ = 0;
    bool fastOutput_ = false;
    const FormatEntry* lastFormat_ = nullptr;
    std::optional<uint32_t> onlyPage_;
    uint64_t pixelLimit_ = 0;  // 0: --max-pixels, else the library's default
    std::string pixelLimitName_ = "the pixel limit";
    std::string stillWhy_ = "written: the output format holds no animation";
    bool framesArePages_ = false;
    std::set<const FormatEntry*> used_;
};

// How a command uses the option store.
enum class OptionUse {
    Run,     // convert, animate, the dialogs: --set applies; a damaged file or
             // an invalid stored value gets a warning and the default is used
    Change,  // config set/unset: a file that cannot be read or parsed is refused
    Show,    // config list/get
};

// The option store for a command: the file (--options or the default path),
// the registry's defaults, and for runs the --set overrides.
OptionStore MakeOptionStore(const Request& options, OptionUse use, bool sayProblems = true);
// Why a stored value is not used ("" when it is valid or the key unknown).
std::string StoredValueProblem(const OptionStore& store, const OptionKey& key);

void ApplyDpi(Graphic& graphic, uint32_t dpi);
// A warning for each --set key that no format of `used` reads (a run that
// used none of the formats that read it), naming the formats that do.
void WarnUnusedSets(const Request& options, const std::set<const FormatEntry*>& used);
// One warning line on standard error; also kept by the thread's
// CollectWarnings, if one is open.
void Warn(const std::string& file, const std::string& what);

// While it lives, the warnings of this thread are not printed (they are
// still collected).
class MuteWarnings {
public:
    MuteWarnings();
    ~MuteWarnings();
    MuteWarnings(const MuteWarnings&) = delete;
    MuteWarnings& operator=(const MuteWarnings&) = delete;

private:
    bool previous_;
};

// While it lives, the warnings of this thread are added to `into` as well.
class CollectWarnings {
public:
    explicit CollectWarnings(std::vector<std::string>& into);
    ~CollectWarnings();
    CollectWarnings(const CollectWarnings&) = delete;
    CollectWarnings& operator=(const CollectWarnings&) = delete;

private:
    std::vector<std::string>* previous_;
};

}  // namespace fh
