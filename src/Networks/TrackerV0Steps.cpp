/*
 * Computes the tracker's crop window around the last box and turns the network's box outputs back
 * into a frame box. pre_work keeps crop_window's result for the crop fill and hands it to decode
 * in post_work, which maps the crop-relative estimate back onto that same window. Both ends use
 * the one variances table.
 */
#include "Networks/TrackerV0Steps.h"

namespace trackerv0 {

// Built once on first call; decode reads all four entries.
const std::vector<float>& variances() {
    static const std::vector<float> v = {0.1f, 0.1f, 0.2f, 0.2f};
    return v;
}

std::vector<float> crop_window(BoundBox<float>& roi, float W, float H) {
    roi.clip(0.0f, 1.0f);
    const float w = roi.x1 - roi.x0;
    const float h = roi.y1 - roi.y0;
    // Worked numbers on a square frame (W = H) for a 0.2 x 0.1 box: cw = 0.2 + 0.5 x 0.3 = 0.35
    // and ch = 0.1 + 0.5 x 0.3 = 0.25.
    float cw = w + 0.5f * (w + h * H / W);
    float ch = h + 0.5f * (h + w * W / H);
    if (cw < kMinContext) cw = kMinContext;
    if (ch < kMinContext) ch = kMinContext;
    BoundBox<float> crop;
    crop.reset({(roi.x0 + roi.x1) / 2, (roi.y0 + roi.y1) / 2, cw, ch}, false, false);
    std::vector<float> c = crop.vec(true);
    // Both pixel sides are taken before either is widened.
    const int pw = static_cast<int>(W * (c[2] - c[0])) / 4 * 4;
    const int ph = static_cast<int>(H * (c[3] - c[1])) / 4 * 4;
    // Pixel sides are rounded down to a multiple of four. On a 640-wide frame a side under 24
    // pixels becomes 24 / 640 + 0.001 = 0.0385 wide about the same centre.
    if (pw < kMinCropPixels) {
        const float cx = (c[0] + c[2]) / 2;
        const double d = kMinCropPixels / double(W) + double(kWidenMargin);
        c[0] = static_cast<float>(cx - d / 2);
        c[2] = static_cast<float>(cx + d / 2);
    }
    if (ph < kMinCropPixels) {
        const float cy = (c[1] + c[3]) / 2;
        const double e = kMinCropPixels / double(H) + double(kWidenMargin);
        c[1] = static_cast<float>(cy - e / 2);
        c[3] = static_cast<float>(cy + e / 2);
    }
    return c;
}

BoundBox<float> decode(float* d, const std::vector<float>& cropRoi, const char* faultHead) {
    const std::vector<float>& v = variances();
    // An all-zero output traces as cx = 0.5, bw = 1, d = {0, 0, 10, 10}, and the estimate below
    // then spans exactly the crop window.
    const float cx = 0.5f + d[0] * v[0];
    const float cy = 0.5f + d[1] * v[1];
    const float bw = std::exp(v[2] * d[2]);
    const float bh = std::exp(v[3] * d[3]);
    d[0] = static_cast<float>((double(cx) - double(bw) / 2) / double(v[0]));
    d[1] = static_cast<float>((double(cy) - double(bh) / 2) / double(v[1]));
    d[2] = static_cast<float>((double(cx) + double(bw) / 2) / double(v[0]));
    d[3] = static_cast<float>((double(cy) + double(bh) / 2) / double(v[1]));
    const float x0c = cropRoi[0], y0c = cropRoi[1], x1c = cropRoi[2], y1c = cropRoi[3];
    // The corners are stored divided by the variance and multiplied back here, so each estimate is
    // the crop's origin plus the crop's size times the decoded fraction.
    const std::vector<float> est = {x0c + (x1c - x0c) * d[0] * v[0], y0c + (y1c - y0c) * d[1] * v[1],
                                    x0c + (x1c - x0c) * d[2] * v[0], y0c + (y1c - y0c) * d[3] * v[1]};
    std::vector<float> corners = est;
    // Written so that a not-a-number comparison counts as a fault.
    if (!(est[0] <= est[2]) || !(est[1] <= est[3])) {
        LOG(ERROR) << faultHead << "roi4Crop: " << helper::print_seq(cropRoi.begin(), cropRoi.end(), ", ")
                   << "roiEstAdj: " << helper::print_seq(d, d + 4, ", ")
                   << "roiTracker: " << helper::print_seq(est.begin(), est.end(), ", ");
        // The box's own midpoint is not a number when the output is; the
        // crop window's centre is always finite, and a not-a-number box
        // would reach the target store and the gimbal.
        const float mx = (x0c + x1c) / 2, my = (y0c + y1c) / 2;
        corners = {mx, my, mx, my};
    }
    BoundBox<float> result;
    result.reset(corners, true, true);
    result.clip(0.0f, 1.0f);
    return result;
}

}  // namespace trackerv0
