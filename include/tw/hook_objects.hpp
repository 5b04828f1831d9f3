#pragma once
// Hook objects for mods, on top of the calls of tw/hooks.hpp (included by it): a hook that is
// removed when its object goes, and groups of hooks placed and removed in one step.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tw/hooks.hpp"

namespace tw::mod {

// ---- Hook objects: a hook that goes when its object goes ---------------------------------
//
//     tw::mod::function_hook<std::int64_t(std::int64_t, std::int64_t, std::int64_t)> hook;
//     std::int64_t my_arithmetic(std::int64_t v, std::int64_t f, std::int64_t o) {
//         return hook.original()(v, f, o) + 1;
//     }
//     ... hook = {target, &my_arithmetic};  if (auto r = hook.place(); !r) log("%s", r.error_text.c_str());
//
// A hook object names one hook: function_hook<R(A...)> (the typed add_function_hook),
// call_hook<R(A...)> (the typed add_call_hook), vtable_hook<R(A...)> and import_hook<R(A...)>
// (the typed table hooks) or callback_hook (add_hook_callback). place() places it (refusals as
// the call's, and 2 "the hook is placed already"), remove() takes it out (2 "the hook is not
// placed" when it is not), the destructor removes it when it is still placed (and never
// throws); is_placed() says whether it is. Objects move (the hook goes with the object) and do not copy. After the
// mod's shutdown or at the module's unload every hook is gone already: a hook object
// destroyed later (a static one) touches nothing, and remove() then answers 2 "the hook was
// removed at the mod's shutdown". A function or call hook's original() stays valid as long as
// the module is loaded, also after the hook was removed (it leads on to what comes after it),
// and a moved-from object still gives it (a replacement that names the object it was placed
// through keeps working when the hook moved on).

// What place() and remove() answer: code is one of the results of tw/hooks.hpp, error_text its text.
// For a group, failed is the index of the hook refused (npos when none or the group as a whole).
struct hook_result {
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::int32_t code = hook_ok;
    std::string error_text;
    std::size_t failed = npos;
    explicit operator bool() const noexcept { return code == hook_ok; }
};

class hook_group;

namespace detail {

inline hook_result make_result(std::int32_t code, std::string text) {
    hook_result result;
    result.code = code;
    result.error_text = std::move(text);
    return result;
}

// What the hook objects share: where the hook is and whether it is placed (in this module's
// current generation of hooks).
class hook_object_base {
public:
    virtual ~hook_object_base() = default;
    void* target() const noexcept { return target_; }
    // Whether this object's hook is placed: placed by it and not removed since, neither by
    // remove() nor by the mod's shutdown.
    bool is_placed() const noexcept { return placed_ && generation_ == hooks_generation(); }
    virtual hook_result place() = 0;
    virtual hook_result remove() = 0;

protected:
    friend class tw::mod::hook_group;
    hook_object_base() = default;
    explicit hook_object_base(void* target) noexcept : target_(target) {}
    void take_from(hook_object_base& other) noexcept {
        target_ = std::exchange(other.target_, nullptr);
        placed_ = std::exchange(other.placed_, false);
        generation_ = other.generation_;
    }
    void mark_placed() noexcept {
        placed_ = true;
        generation_ = hooks_generation();
    }
    // The common start of remove(): an answer when there is nothing to remove.
    bool nothing_to_remove(hook_result& result) const {
        if (!placed_) {
            result = make_result(hook_refused, "the hook is not placed");
            return true;
        }
        if (generation_ != hooks_generation()) {
            result = make_result(hook_refused, "the hook was removed at the mod's shutdown");
            return true;
        }
        return false;
    }
    // The common end of remove(): a hook the runtime no longer has is not placed either.
    hook_result removed(std::int32_t code, std::string text) {
        if (code == hook_ok || code == hook_refused) placed_ = false;
        return make_result(code, std::move(text));
    }
    // For a group: the entry that places this hook (false with result when it cannot), and
    // what came of it.
    virtual bool group_entry(hook_group_entry& entry, hook_result& result) = 0;
    virtual void group_outcome(bool placed) noexcept = 0;
    // For a group's removal: the entry that names this hook, and the end of it once removed.
    virtual void group_removal_entry(hook_group_entry& entry) const noexcept = 0;
    virtual void group_removed() noexcept { placed_ = false; }
    // The destructors' removal: never throws, never reaches a runtime whose hooks are gone.
    void remove_quietly() noexcept {
        if (!placed_ || generation_ != hooks_generation()) return;
        try {
            (void)remove();
        } catch (...) {
            // Out of memory for the text: the shutdown takes the hook down.
        }
    }

    void* target_ = nullptr;
    bool placed_ = false;
    std::uint64_t generation_ = 0;
};

// function_hook and call_hook: a typed replacement through a catching caller.
template <bool CallSite, class R, class... A>
class typed_hook_object : public hook_object_base {
public:
    using function_type = R (*)(A...);
    typed_hook_object() = default;
    typed_hook_object(void* target, function_type replacement) noexcept
        : hook_object_base(target), replacement_(replacement) {}
    ~typed_hook_object() override { remove_quietly(); }
    typed_hook_object(const typed_hook_object&) = delete;
    typed_hook_object& operator=(const typed_hook_object&) = delete;
    typed_hook_object(typed_hook_object&& other) noexcept { take(other); }
    typed_hook_object& operator=(typed_hook_object&& other) noexcept {
        if (this != &other) {
            remove_quietly();
            take(other);
        }
        return *this;
    }

    hook_result place() override {
        if (is_placed()) return make_result(hook_refused, "the hook is placed already");
        std::string error_text;
        // The runtime sets original_ before the hook goes live: the replacement may run at once.
        const std::int32_t code = CallSite ? add_call_hook(target_, replacement_, &original_, error_text)
                                           : add_function_hook(target_, replacement_, &original_, error_text);
        if (code == hook_ok) mark_placed();
        return make_result(code, std::move(error_text));
    }
    hook_result remove() override {
        hook_result result;
        if (nothing_to_remove(result)) return result;
        std::string error_text;
        const std::int32_t code = remove_function_hook(target_, replacement_, error_text);
        return removed(code, std::move(error_text));
    }
    // The way to the function as it was before this hook (null until it was first placed):
    // the game's code, or another mod's replacement placed earlier.
    function_type original() const noexcept {
        return std::atomic_ref<function_type>(const_cast<function_type&>(original_)).load(std::memory_order_acquire);
    }
    function_type replacement() const noexcept { return replacement_; }

protected:
    bool group_entry(hook_group_entry& entry, hook_result& result) override {
        if constexpr (CallSite) {
            result = make_result(hook_refused, "a call hook cannot be in a group");
            return false;
        } else {
            if (replacement_ == nullptr) {
                result = make_result(hook_refused, "no replacement function");
                return false;
            }
            slot_ = claim_typed_hook_slot<R, A...>(target_);
            if (slot_ == typed_hook_slot_count) {
                result = make_result(hook_table_full, "too many typed function hooks of this type");
                return false;
            }
            auto& slot = typed_hook_slots<R, A...>[slot_];
            std::atomic_ref<void*>(slot.replacement).store(reinterpret_cast<void*>(replacement_), std::memory_order_release);
            entry.target = target_;
            entry.replacement = typed_hook_caller_at<R, A...>(slot_, std::make_index_sequence<typed_hook_slot_count>{});
            entry.identity = reinterpret_cast<void*>(replacement_);
            entry.original = &slot.original;
            entry.also_original = reinterpret_cast<void**>(&original_);
            return true;
        }
    }
    void group_removal_entry(hook_group_entry& entry) const noexcept override {
        entry.target = target_;
        entry.replacement = reinterpret_cast<void*>(replacement_);
        entry.identity = reinterpret_cast<void*>(replacement_);
    }
    void group_removed() noexcept override {
        placed_ = false;
        for (auto& slot : typed_hook_slots<R, A...>) {
            if (std::atomic_ref<void*>(slot.target).load(std::memory_order_acquire) != target_ ||
                std::atomic_ref<std::uint32_t>(slot.in_use).load(std::memory_order_acquire) == 0)
                continue;
            std::atomic_ref<void*>(slot.replacement).store(nullptr, std::memory_order_release);
            std::atomic_ref<std::uint32_t>(slot.in_use).store(0, std::memory_order_release);
        }
    }
    void group_outcome(bool placed) noexcept override {
        if constexpr (!CallSite) {
            if (slot_ == typed_hook_slot_count) return;
            if (placed) {
                mark_placed();
            } else {
                std::atomic_ref<std::uint32_t>(typed_hook_slots<R, A...>[slot_].in_use).store(0, std::memory_order_release);
            }
            slot_ = typed_hook_slot_count;
        }
    }

private:
    void take(typed_hook_object& other) noexcept {
        take_from(other);
        replacement_ = std::exchange(other.replacement_, nullptr);
        original_ = other.original_; // kept: a replacement may still reach the original through it
    }

    function_type replacement_ = nullptr;
    function_type original_ = nullptr; // written by the runtime, before the hook goes live
    std::size_t slot_ = typed_hook_slot_count;
};

} // namespace detail

template <class F>
class function_hook;
// A function hook (the typed add_function_hook) that is removed when the object goes.
template <class R, class... A>
class function_hook<R(A...)> : public detail::typed_hook_object<false, R, A...> {
    using detail::typed_hook_object<false, R, A...>::typed_hook_object;
};

template <class F>
class call_hook;
// A call hook (the typed add_call_hook) that is removed when the object goes. Not in groups.
template <class R, class... A>
class call_hook<R(A...)> : public detail::typed_hook_object<true, R, A...> {
    using detail::typed_hook_object<true, R, A...>::typed_hook_object;
};

namespace detail {

// vtable_hook and import_hook: the typed table hooks of one entry.
template <bool Import, class R, class... A>
class table_hook_object : public hook_object_base {
public:
    using function_type = R (*)(A...);
    table_hook_object() = default;
    table_hook_object(void** vtable, std::size_t index, function_type replacement) noexcept
        : hook_object_base(vtable_entry(vtable, index)), vtable_(vtable), index_(index), replacement_(replacement) {}
    table_hook_object(std::string dll, std::string function, function_type replacement) noexcept
        : dll_(std::move(dll)), function_(std::move(function)), replacement_(replacement) {}
    ~table_hook_object() override { remove_quietly(); }
    table_hook_object(const table_hook_object&) = delete;
    table_hook_object& operator=(const table_hook_object&) = delete;
    table_hook_object(table_hook_object&& other) noexcept { take(other); }
    table_hook_object& operator=(table_hook_object&& other) noexcept {
        if (this != &other) {
            remove_quietly();
            take(other);
        }
        return *this;
    }

    hook_result place() override {
        if (is_placed()) return make_result(hook_refused, "the hook is placed already");
        std::string error_text;
        std::int32_t code = hook_ok;
        if constexpr (Import) {
            code = add_import_hook(dll_.c_str(), function_.c_str(), replacement_, &original_, error_text);
            void** slot = nullptr;
            std::string ignored;
            if (code == hook_ok && find_import_slot(dll_.c_str(), function_.c_str(), slot, ignored) == hook_ok)
                target_ = slot;
        } else {
            code = add_vtable_hook(vtable_, index_, replacement_, &original_, error_text);
        }
        if (code == hook_ok) mark_placed();
        return make_result(code, std::move(error_text));
    }
    hook_result remove() override {
        hook_result result;
        if (nothing_to_remove(result)) return result;
        std::string error_text;
        std::int32_t code = hook_ok;
        if constexpr (Import) code = remove_import_hook(dll_.c_str(), function_.c_str(), replacement_, error_text);
        else code = remove_vtable_hook(vtable_, index_, replacement_, error_text);
        return removed(code, std::move(error_text));
    }
    // What the entry held before this hook (null until it was first placed).
    function_type original() const noexcept {
        return std::atomic_ref<function_type>(const_cast<function_type&>(original_)).load(std::memory_order_acquire);
    }

protected:
    bool group_entry(hook_group_entry&, hook_result& result) override {
        result = make_result(hook_refused, "a table hook cannot be in a group");
        return false;
    }
    void group_outcome(bool) noexcept override {}
    void group_removal_entry(hook_group_entry& entry) const noexcept override { entry.target = target_; }

private:
    void take(table_hook_object& other) noexcept {
        take_from(other);
        vtable_ = std::exchange(other.vtable_, nullptr);
        index_ = std::exchange(other.index_, 0);
        dll_.swap(other.dll_);
        function_.swap(other.function_);
        replacement_ = std::exchange(other.replacement_, nullptr);
        original_ = other.original_; // kept: a replacement may still reach the original through it
    }

    void** vtable_ = nullptr;
    std::size_t index_ = 0;
    std::string dll_, function_;
    function_type replacement_ = nullptr;
    function_type original_ = nullptr; // written by the runtime, before the entry changes
};

} // namespace detail

template <class F>
class vtable_hook;
// An entry of a virtual table of the game (the typed add_vtable_hook), removed when the object goes.
template <class R, class... A>
class vtable_hook<R(A...)> : public detail::table_hook_object<false, R, A...> {
public:
    vtable_hook() = default;
    vtable_hook(void** vtable, std::size_t index, R (*replacement)(A...)) noexcept
        : detail::table_hook_object<false, R, A...>(vtable, index, replacement) {}
};

template <class F>
class import_hook;
// An import of the game's executable (the typed add_import_hook), removed when the object goes.
template <class R, class... A>
class import_hook<R(A...)> : public detail::table_hook_object<true, R, A...> {
public:
    import_hook() = default;
    import_hook(std::string dll, std::string function, R (*replacement)(A...)) noexcept
        : detail::table_hook_object<true, R, A...>(std::move(dll), std::move(function), replacement) {}
};

// A callback (add_hook_callback) that is removed when the object goes.
class callback_hook : public detail::hook_object_base {
public:
    callback_hook() = default;
    callback_hook(void* target, hook_function function, std::uintptr_t user_data = 0) noexcept
        : hook_object_base(target), function_(function), user_data_(user_data) {}
    ~callback_hook() override { remove_quietly(); }
    callback_hook(const callback_hook&) = delete;
    callback_hook& operator=(const callback_hook&) = delete;
    callback_hook(callback_hook&& other) noexcept { take(other); }
    callback_hook& operator=(callback_hook&& other) noexcept {
        if (this != &other) {
            remove_quietly();
            take(other);
        }
        return *this;
    }

    hook_result place() override {
        if (is_placed()) return detail::make_result(hook_refused, "the hook is placed already");
        std::string error_text;
        const std::int32_t code = add_hook_callback(target_, function_, user_data_, error_text);
        if (code == hook_ok) mark_placed();
        return detail::make_result(code, std::move(error_text));
    }
    hook_result remove() override {
        hook_result result;
        if (nothing_to_remove(result)) return result;
        std::string error_text;
        const std::int32_t code = remove_hook_callback(target_, function_, user_data_, error_text);
        return removed(code, std::move(error_text));
    }

protected:
    bool group_entry(detail::hook_group_entry& entry, hook_result& result) override {
        if (function_ == nullptr) {
            result = detail::make_result(hook_refused, "no callback function");
            return false;
        }
        entry.target = target_;
        entry.function = function_;
        entry.user_data = user_data_;
        return true;
    }
    void group_outcome(bool placed) noexcept override {
        if (placed) mark_placed();
    }
    void group_removal_entry(detail::hook_group_entry& entry) const noexcept override {
        entry.target = target_;
        entry.function = function_;
        entry.user_data = user_data_;
    }

private:
    void take(callback_hook& other) noexcept {
        take_from(other);
        function_ = std::exchange(other.function_, nullptr);
        user_data_ = std::exchange(other.user_data_, 0);
    }

    hook_function function_ = nullptr;
    std::uintptr_t user_data_ = 0;
};

// Hooks switched on and off together: place_all() places every hook of the group that is not
// placed yet in one step, with the game's other threads stopped once, so that no thread sees
// some of them and not the others; when one is refused none is placed, and the result's
// failed is its index in the group (the order of add). Hooks at one location join as they do
// one by one (callbacks first, then the function hook). remove_all() takes every placed hook
// of the group out in one step the same way (the threads stopped once; no thread sees some of
// them gone and not the others); when one of them is no longer there (its location's hooks were
// removed another way) the others are removed one by one and that refusal is the answer. The
// group owns its hooks: add() hands out a reference that stays valid as long as the group (it
// may throw std::bad_alloc). The destructor removes them, never throwing. Function hooks and
// callbacks only: call hooks are placed one by one.
class hook_group {
public:
    hook_group() = default;
    hook_group(const hook_group&) = delete;
    hook_group& operator=(const hook_group&) = delete;
    hook_group(hook_group&&) noexcept = default;
    hook_group& operator=(hook_group&&) noexcept = default;
    ~hook_group() {
        try {
            (void)remove_all();
        } catch (...) {
            // Out of memory: each hook's own destructor removes it.
        }
    }

    template <class R, class... A>
    function_hook<R(A...)>& add(void* target, R (*replacement)(A...)) {
        auto hook = std::make_unique<function_hook<R(A...)>>(target, replacement);
        auto& result = *hook;
        hooks_.push_back(std::move(hook));
        return result;
    }
    callback_hook& add(void* target, hook_function function, std::uintptr_t user_data = 0) {
        auto hook = std::make_unique<callback_hook>(target, function, user_data);
        auto& result = *hook;
        hooks_.push_back(std::move(hook));
        return result;
    }

    hook_result place_all() {
        std::vector<detail::hook_group_entry> entries;
        std::vector<std::size_t> members; // the hook of each entry
        entries.reserve(hooks_.size());
        members.reserve(hooks_.size());
        hook_result result;
        for (std::size_t i = 0; i < hooks_.size(); ++i) {
            if (hooks_[i]->is_placed()) continue;
            detail::hook_group_entry entry;
            if (!hooks_[i]->group_entry(entry, result)) {
                for (std::size_t m : members) hooks_[m]->group_outcome(false);
                result.failed = i;
                return result;
            }
            entries.push_back(entry);
            members.push_back(i);
        }
        std::size_t failed = entries.size();
        std::string error_text;
        const std::int32_t code = detail::place_hook_group(entries.data(), entries.size(), failed, error_text);
        for (std::size_t m : members) hooks_[m]->group_outcome(code == hook_ok);
        result = detail::make_result(code, std::move(error_text));
        if (code != hook_ok && failed < members.size()) result.failed = members[failed];
        return result;
    }
    hook_result remove_all() {
        std::vector<detail::hook_group_entry> entries;
        std::vector<std::size_t> members;
        entries.reserve(hooks_.size());
        members.reserve(hooks_.size());
        for (std::size_t i = 0; i < hooks_.size(); ++i) {
            if (!hooks_[i]->is_placed()) continue;
            detail::hook_group_entry entry;
            hooks_[i]->group_removal_entry(entry);
            entries.push_back(entry);
            members.push_back(i);
        }
        hook_result first;
        if (entries.empty()) return first;
        std::size_t failed = entries.size();
        std::string error_text;
        const std::int32_t code = detail::remove_hook_group(entries.data(), entries.size(), failed, error_text);
        if (code == hook_ok) {
            for (std::size_t m : members) hooks_[m]->group_removed();
            return first;
        }
        first = detail::make_result(code, std::move(error_text));
        if (failed < members.size()) first.failed = members[failed];
        if (code != hook_refused) return first;
        // Something of the group is gone already: the rest goes one by one.
        for (std::size_t m : members) (void)hooks_[m]->remove();
        return first;
    }
    std::size_t size() const noexcept { return hooks_.size(); }
    // Whether every hook of the group is placed (false for an empty group).
    bool all_placed() const noexcept {
        if (hooks_.empty()) return false;
        for (const auto& hook : hooks_)
            if (!hook->is_placed()) return false;
        return true;
    }

private:
    std::vector<std::unique_ptr<detail::hook_object_base>> hooks_;
};

} // namespace tw::mod
