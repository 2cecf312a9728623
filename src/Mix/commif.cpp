/*
 * Forwards the target and selection calls to their process singletons, fetched anew on each call,
 * and turns the batch updates into counts of accepted entries. The residual exchange goes through
 * one requester made on first use, and every exchange takes the shared recursive lock first, so a
 * set and a get never interleave on that requester. The user-database directory prefixes are read
 * from the parameter configuration on first use and cached, and result codes map to fixed texts.
 */
#include "Mix/commif.h"

#include <glog/logging.h>

#include <unordered_map>

#include "Mix/SelectStatus.h"
#include "Settings/AiOptions.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/Messaging.h"
#include "kelo_util/ParamCfg.h"
#include "kelo_util/Requester.h"

namespace commif {

namespace {

// Requests of the residual service.
constexpr int kResidualGet = 1;
constexpr int kResidualSet = 2;
// Each exchange waits at most this long for the service.
constexpr int kResidualTimeoutMs = 1000;
constexpr int kRequesterTimeout = -1;

// One recursive lock for the whole process: a thread that already holds it through residual_guard
// can still call residual_set or residual_get without deadlocking on itself.
std::recursive_mutex& residual_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// Made on the first exchange and never destroyed; the language runs a function-local static
// initialiser once even when threads race, so only one requester is ever built.
Requester& residual_requester_local() {
    static Requester* const requester = [] {
        LOG(WARNING) << "residual_requester_local";
        return new Requester(singleton_ZmqContext(), "ipc:///log/residualafterreset", true,
                             kResidualTimeoutMs, "residual");
    }();
    return *requester;
}

// Applies `update` to every entry of the snapshot without stopping at a refusal and counts the
// true results: a snapshot of three where the store refuses one gives 2, and an empty snapshot
// gives 0.
template <typename Update>
int count_accepted(const TargetSnapshot& props, Update update) {
    int accepted = 0;
    for (const auto& entry : props) accepted += update(entry.second) ? 1 : 0;
    return accepted;
}

std::string config_value(const std::string& key) {
    return singleton_ParamCfg()->select_single(key, true, "");
}

}  // namespace

void clear() {
    singleton_TargetGroup()->clear();
}
void clear(uint32_t id) {
    singleton_TargetGroup()->erase(id);
}
void clear(const std::vector<uint32_t>& ids) {
    for (const uint32_t id : ids) singleton_TargetGroup()->erase(id);
}

// The second argument chooses between returning at once and waiting for a target; `updater` goes
// to the store unchanged.
TargetSnapshot fetch_targetprop(uint64_t updater) {
    return singleton_TargetGroup()->fetch_property(updater, false);
}
TargetSnapshot fetch_targetprop_block(uint64_t updater) {
    return singleton_TargetGroup()->fetch_property(updater, true);
}

bool update_bodyroi(const TargetProperty& prop) {
    return singleton_TargetGroup()->update_BodyRoi(prop);
}
bool update_alive(const TargetProperty& prop) {
    return singleton_TargetGroup()->update_Alive(prop);
}
bool update_reid(const TargetProperty& prop) {
    return singleton_TargetGroup()->update_Reid(prop);
}
bool update_face(const TargetProperty& prop) {
    return singleton_TargetGroup()->update_Face(prop);
}

int update_bodyroi(const TargetSnapshot& props) {
    return count_accepted(props, [](const TargetProperty& p) { return update_bodyroi(p); });
}
int update_alive(const TargetSnapshot& props) {
    return count_accepted(props, [](const TargetProperty& p) { return update_alive(p); });
}
int update_reid(const TargetSnapshot& props) {
    return count_accepted(props, [](const TargetProperty& p) { return update_reid(p); });
}
int update_face(const TargetSnapshot& props) {
    return count_accepted(props, [](const TargetProperty& p) { return update_face(p); });
}

uint32_t target_num() {
    return singleton_TargetGroup()->target_num();
}

bool is_selecting() {
    return singleton_SelectStatus()->get().selecting;
}
// Only the wait matters here; the status record that wait_until returns is dropped.
void is_selecting_block(bool wanted) {
    singleton_SelectStatus()->wait_until(wanted);
}

void factory_reset() {
    // Through the options' registry, so that the cached options and the
    // orientation flag follow the reset store: a later option change would
    // otherwise write its old cached value back, into whatever orientation
    // the store now selects. The frame reader turns with them; a camera that
    // runs portrait turns the service back at its next view answer.
    AiOptions::Instance().reset(true, true);
    singleton_FrameReader()->set_view_mode(true);
}

std::unique_lock<std::recursive_mutex> residual_guard() {
    return std::unique_lock<std::recursive_mutex>(residual_mutex());
}

// Success needs both an answer and an empty one: no answer, or any payload in the answer, is
// logged and reported as false. The guard stays held across the whole exchange.
bool residual_set(const Residual& residual) {
    const auto guard = residual_guard();
    const auto pRespond =
        residual_requester_local().invoke(kResidualSet, serialize(residual), kRequesterTimeout);
    if (!pRespond) {
        LOG(ERROR) << "Check failed: pRespond ";
        return false;
    }
    if (!pRespond->empty()) {
        LOG(ERROR) << "Check failed: pRespond->empty() ";
        return false;
    }
    return true;
}

// Sends an empty request body and parses the answer into a fresh record, so a parse failure
// returns nothing rather than a half-filled record.
std::shared_ptr<Residual> residual_get() {
    const auto guard = residual_guard();
    const auto pRespond = residual_requester_local().invoke(kResidualGet, "", kRequesterTimeout);
    if (!pRespond) {
        LOG(ERROR) << "Check failed: pRespond ";
        return nullptr;
    }
    auto residual = std::make_shared<Residual>();
    const bool parsed = deserialize(*pRespond, *residual);
    if (!parsed) {
        LOG(ERROR) << "Check failed: parsed ";
        return nullptr;
    }
    return residual;
}

namespace userinfo {

// Read once on the first call and kept for the process; a later change of the configuration is not
// seen.
std::string jsonDirPrefix() {
    static const std::string prefix = config_value("userDatabase/jsonDirPrefix");
    return prefix;
}

std::string jpegDirPrefix() {
    static const std::string prefix = config_value("userDatabase/jpegDirPrefix");
    return prefix;
}

// A code outside the table is not an error: 999 comes back as "UnknownErrorCode(999)".
std::string print(ErrorCode code) {
    static const std::unordered_map<ErrorCode, std::string> texts{
        {0, "成功"},
        {100, "名字非法(长度太长或者含有非法字符)"},
        {101, "该名字不在数据库内"},
        {102, "该名字已经在数据库内"},
        {103, "照片不能按照jpeg格式解析"},
        {104, "数据库中没有相似的人脸"},
        {105, "数据库中已经存在相似的人脸"},
        {106, "照片不能按照jpeg格式解析"},
        {107, "照片长宽比超过范围"},
        {108, "照片尺寸超过范围"},
        {109, "照片中没有人脸"},
        {110, "照片中有两张以上的人脸"},
        {111, "照片中的人脸没有对齐"},
        {112, "用户模式不正确"},
        {113, "文件不能读取(可能不存在,可能权限有误)"},
        {114, "json内容不能解析"},
        {115, "json可以解析,但是内部数据格式错误"},
        {116, "json内容缺少数据"},
        {117, "通用错误"},
    };
    const auto it = texts.find(code);
    if (it != texts.end()) return it->second;
    return "UnknownErrorCode(" + std::to_string(code) + ")";
}

}  // namespace userinfo
}  // namespace commif
