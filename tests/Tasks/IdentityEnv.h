#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "UserInfo/TargetProperty.h"
#include "kelo_core/Annotation.h"
#include "kelo_core/BoundBox.h"
#include "kelo_core/Image.h"

// One process-wide setting for the identity callbacks and tasks: the bundled
// configuration and networks (identity model functions included), the
// bundled tunables with the identity ones below, a settings directory, and
// the simulated gimbal and camera behind the devices, so that the AI status
// and the selection's follow-ups run on real peers.
//
// Face tunables: Face2BodyMinCov 0.9, ActiveMinArea 0.005,
// L2NormMinForCreateModel 1.0, MatchedMinSimilarity 0.6, UseAlign4Validate
// 1, BodyMaxIOUForUpdateLocation 0.3. Re-identification tunables (both
// orientations): Retrieval_Enable 1, Merge_Interval 2, MinIOU4StartCorrect
// 0.2, UpdateMinGap 5, RetrievalMaxGap 12, UpdateTmplGroupGap 0,
// UpdateModelAlpha 0.5, UpdateModelMinIOU4Det 0.5.
void identity_env();

// Face recognition features of norm 12 (the bundled model gives unit ones):
// +-12/sqrt(128) per element, in a sign pattern of the face's identity.
// Identities 1, 2 and 3 are pairwise orthogonal; no face gives zeros.
void use_face_features_of_norm_12();

// A person of `identity` at `body`, with a frontal face at `face` (or none
// when the face box is empty); `turned` puts the nose beside one eye.
AnnotatedObject person(int identity, const BoundBox<float>& body, const BoundBox<float>& face = {},
                       bool turned = false);
ImageBase::Ptr frame_of(const std::vector<AnnotatedObject>& objects, int width = 1280, int height = 720);

// Replaces the targets by one human target chosen from a detection at `body`.
void one_target(const BoundBox<float>& body, SelectType selectType = POINT, CstTracklerType kind = HUMAN);
// The oldest target as a reader sees it.
TargetProperty stored_target();
// Marks the target lost (as the controller task does) or alive.
void set_alive(bool alive);
void set_refound_allowed(bool allowed);
// The mailbox's pending box, cleared; false when none was pending.
bool take_tracker_box(BoundBox<float>& box);
// The soft start marked as not restarted, and whether it was restarted since.
void mark_soft_start();
bool soft_start_restarted();
