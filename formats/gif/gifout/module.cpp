// The module's entry points, interface version and descriptor; everything
// else in gifout is hidden.
#include "gifdialog.h"
#include "gifwriter.h"
#include "host/failurereasons.h"

FILTER_DEFINE_INTERFACE_VERSION;

namespace {

constexpr const char* kBooleans[] = {"0", "1", nullptr};
constexpr const char* kTables[] = {"fixed", "compact", nullptr};
constexpr const char* kExtensions[] = {"gif", nullptr};
constexpr FilterOption kOptions[] = {
    {"GIF-EXPORT-INTERLACED", kBooleans, "0", "GIF rows in interlaced order", "GIF-Zeilen in Interlaced-Reihenfolge", 0,
     nullptr},
    // "fixed": a 256-entry local table for every frame (what callers that
    // load the module have always had); "compact": shared and smallest
    // tables (gifwriter.h).
    {"GIF-EXPORT-TABLES", kTables, "fixed", "colour tables: fixed (256 entries a frame) or compact (shared, smallest)",
     "Farbtabellen: fixed (256 Eintraege je Bild) oder compact (geteilt, kleinste)", 0, nullptr},
    // Read by the host before it calls the writer, which always writes the
    // mask it is given.
    {"GIF-EXPORT-TRANSPARENT", kBooleans, "1", "0 drops the transparency mask before export",
     "0 verwirft die Transparenzmaske vor dem Export", FILTER_OPTION_DROPS_MASK, nullptr},
};

FailureReasons g_reasons;
const FilterReason* LastFailure() { return g_reasons.Get(); }

// The caller's callback, and whether it asked to stop.
struct Watched {
    ProgressCallback callback;
    void* data;
    bool stopped;
};
uint8_t WatchProgress(void* data, uint32_t percent) {
    auto* w = static_cast<Watched*>(data);
    const uint8_t answer = w->callback ? w->callback(w->data, percent) : 0;
    if (answer != 0) w->stopped = true;
    return answer;
}

constexpr FilterDescriptor kDescriptor{
    .size = sizeof(FilterDescriptor),
    .version = FILTER_DESCRIPTOR_VERSION,
    .format = "GIF",
    .mime = "image/gif",
    .role = FILTER_ROLE_EXPORT,
    .extensions = kExtensions,
    .options = kOptions,
    .optionCount = sizeof kOptions / sizeof kOptions[0],
    .dialogResources = "gxo514",
    .capabilities = FILTER_CAN_FRAMES | FILTER_CAN_PALETTE | FILTER_CAN_INDEX_TRANSPARENCY | FILTER_CAN_PHYSICAL_SIZE |
                    FILTER_CAN_LOSSY,
    .largestPalette = 256,
    .largestSide = 65535,
    .lastFailure = LastFailure,
};

}  // namespace

const FilterDescriptor* FilterDescribe(void) { return &kDescriptor; }

bool GraphicExport(Stream& stream, const Graphic& graphic, ProgressCallback progressCallback, void* callerData,
                   OptionStore* optionStore) {
    g_reasons.Clear();
    Watched watched{progressCallback, callerData, false};
    GifWriter writer;
    const bool ok = writer.WriteGraphic(graphic, stream, WatchProgress, &watched, optionStore);
    if (!ok) {
        if (watched.stopped) g_reasons.Set(FILTER_FAILURE_CANCELLED, "cancelled");
        else if (Stream::IsFailure(stream.Error())) g_reasons.Set(FILTER_FAILURE_IO, "the output could not be written");
        else if (graphic.IsEmpty()) g_reasons.Set(FILTER_FAILURE_CANNOT_HOLD, "the picture is empty");
        else
            g_reasons.Set(FILTER_FAILURE_CANNOT_HOLD,
                          "a frame could not be brought to a palette of 256 colours, or lies beyond 65535 pixels");
    }
    return ok;
}

bool DoExportDialog(Window* parent, OptionStore* optionStore) { return RunGifExportDialog(parent, optionStore); }
