#pragma once

#include <memory>
#include <vector>

#include "Networks/NetworkLSD.h"
#include "Networks/NetworkLSDVert.h"

// Finds laser-pointer spots in a frame: runs the laser-spot detector on each
// quadrant (landscape runner for a frame wider than high, else portrait),
// keeps class 0, merges the duplicates of neighbouring quadrants, and
// returns the spots largest first, dropping those below "LSD_Min_Area" (the
// landscape parameter store, read once). For one caller thread at a time.
class ModuleLSD {
public:
    ModuleLSD();

    // Top left, top right, bottom left, bottom right, as normalised corners.
    std::vector<BoundBox<float>> get_crop_roi_vec() const;
    // The spots of `frame`, normalised to it, largest first.
    std::vector<ScoredBBox<float>> run_once(const std::shared_ptr<ImageBase>& frame);

    // Overlaps of the merge: a spot overlapping a kept one by more than
    // kMergeVote joins it, else by more than kMergeNms is dropped.
    static constexpr float kMergeNms = 0.3f;
    static constexpr float kMergeVote = 0.7f;

    std::shared_ptr<NetworkLSD> networkLSD;
    std::shared_ptr<NetworkLSDVert> networkLSDVert;
    // Landscape, 512 x 288; used for the merge only.
    std::shared_ptr<LSDParam> lsdParam;
};

// A spot cut by the seam between two quadrants comes back as two halves that
// only touch (each run's boxes are clipped to its quadrant), which no
// overlap measure merges. Unites, until none is left, each pair of boxes
// that meet along a stretch of a seam of `quadrants` from its two sides (a
// box joined across the seam counts as both) into their bounding box with
// the mean score of all the pieces it joins.
std::vector<ScoredBBox<float>> join_at_seams(std::vector<ScoredBBox<float>> spots,
                                             const std::vector<BoundBox<float>>& quadrants);

// The process-wide module, made by the first caller (others wait) and kept
// until the process ends.
std::shared_ptr<ModuleLSD> produce_module_lsd();
