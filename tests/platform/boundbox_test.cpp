#include <gtest/gtest.h>

#include "kelo_core/BoundBox.h"

TEST(BoundBox, CentreAndCornerForms) {
    BoundBox<float> box;
    box.reset({0.5f, 0.5f, 0.5f, 0.25f}, false, true);
    EXPECT_FLOAT_EQ(box.x0, 0.25f);
    EXPECT_FLOAT_EQ(box.y0, 0.375f);
    EXPECT_FLOAT_EQ(box.x1, 0.75f);
    EXPECT_FLOAT_EQ(box.y1, 0.625f);
    const auto centre = box.vec(false);
    EXPECT_FLOAT_EQ(centre[0], 0.5f);
    EXPECT_FLOAT_EQ(centre[3], 0.25f);

    box.reset({0.1f, 0.2f, 0.3f, 0.4f}, true, true);
    EXPECT_EQ(box.vec(true), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
}

TEST(BoundBox, IouAndClip) {
    const BoundBox<float> a(0, 0, 0.5f, 0.5f);
    const BoundBox<float> b(0.25f, 0.25f, 0.75f, 0.75f);
    EXPECT_NEAR(a.compute_iou(b), 0.0625 / (0.25 + 0.25 - 0.0625), 1e-6);
    EXPECT_EQ(a.compute_iou(BoundBox<float>(0.6f, 0.6f, 0.9f, 0.9f)), 0.0f);
    BoundBox<float> c(-0.2f, 0.1f, 1.3f, 0.9f);
    c.clip(0, 1);
    EXPECT_EQ(c, BoundBox<float>(0, 0.1f, 1, 0.9f));
}
