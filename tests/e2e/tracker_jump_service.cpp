// vordad whose tracker network drifts onto a crosser: while a person of the
// crosser's identity overlaps the followed person by more than kJumpIou in
// the search crop, the tracker reports the crosser's box; otherwise it
// follows as the bundled model does. So a scenario can show that the service
// keeps the followed identity when its tracker is fooled.
#include <cmath>
#include <limits>

#include "kelo_core/Mmz.h"
#include "kelo_model/ModelFunctions.h"
#include "main/Startup.h"

namespace {

constexpr int kCrosser = 2;
// Above the re-identification's own overlap threshold, so that a drifted
// box is still seen as a crossing for a few frames after the last jump.
constexpr float kJumpIou = 0.3f;
constexpr int kTrackerIds[] = {29, 35};

float centreDistance(const BoundBox<float>& b, float x, float y) {
    return std::hypot(b.cx() - x, b.cy() - y);
}

void driftingTracker(const ModelCall& call) {
    NhwcWriter out(call.outputs->front());
    out.fill(0);
    const AnnotatedObject* followed = nullptr;
    float best = std::numeric_limits<float>::max();
    for (const AnnotatedObject& o : call.truth.objects) {
        if (centreDistance(o.box, 0.5f, 0.5f) < best) {
            best = centreDistance(o.box, 0.5f, 0.5f);
            followed = &o;
        }
    }
    if (!followed || call.inputs->size() < 2) return;
    const MmzMemory::Ptr block = mmz::block_at_phy((*call.inputs)[1].u64PhyAddr);
    if (!block) return;
    const AnnotationRecord search = block->annotations();
    const AnnotatedObject* found = nullptr;
    best = std::numeric_limits<float>::max();
    for (const AnnotatedObject& o : search.objects) {
        if (o.identity != followed->identity || o.kind != followed->kind) continue;
        if (centreDistance(o.box, followed->box.cx(), followed->box.cy()) < best) {
            best = centreDistance(o.box, followed->box.cx(), followed->box.cy());
            found = &o;
        }
    }
    if (!found) return;
    if (found->identity != kCrosser) {
        for (const AnnotatedObject& o : search.objects) {
            if (o.identity == kCrosser && o.box.compute_iou(found->box) > kJumpIou) found = &o;
        }
    }
    if (!(found->box.width() > 0) || !(found->box.height() > 0)) return;
    out.set(0, 0, 0, 0, (found->box.cx() - 0.5f) / 0.1f);
    out.set(0, 0, 0, 1, (found->box.cy() - 0.5f) / 0.1f);
    out.set(0, 0, 0, 2, std::log(found->box.width()) / 0.2f);
    out.set(0, 0, 0, 3, std::log(found->box.height()) / 0.2f);
}

}  // namespace

int main(int argc, char** argv) {
    for (const int id : kTrackerIds) singleton_ModelRegistry().set(id, driftingTracker);
    return supervise(argc, argv);
}
