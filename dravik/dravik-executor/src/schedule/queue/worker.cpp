/*
 * Holds one worker's job queues and moves jobs between them. Any thread pushes into the admission
 * ring; the owner pops its planes newest-first and refills them from the ring only while every
 * plane has room. Other threads take from a worker's highest non-empty plane oldest-first through
 * steal_up_to, else from its ring. job_count is changed only after a container has changed, so it
 * may briefly lag. create builds both faces together and hands the same planes to each.
 */
#include "dravik_executor/schedule/queue/worker.hpp"

#include <algorithm>

#include "ostrel_core/backoff.hpp"
#include "kavrel/domain/error/error.hpp"

namespace dravik_executor::schedule::queue::worker {

namespace {

using dravik_scheduler::deque::chase_lev::StealStatus;
using dravik_scheduler::deque::chase_lev::steal_batch_limit;
using dravik_scheduler::deque::chase_lev::StolenBatch;

// A thief retrying one plane pauses, and yields instead on every 1000th retry.
constexpr std::uint32_t steal_retry_pauses = 999;

// Up to `limit` jobs from the far end of one plane into an empty batch under a single access,
// retrying a lost race; the batch stays empty when the plane has none.
template <class Deque>
void steal_up_to(Deque& deque, std::size_t limit, StolenBatch<ScheduledJob>& batch) {
    ostrel_core::backoff::Backoff wait(steal_retry_pauses, true);
    for (;;) {
        // The access brackets the whole batch, and every path leaves it before returning.
        deque.enter_access();
        // An empty plane returns at once, without a backoff step.
        if (deque.len() <= 0) {
            deque.leave_access();
            return;
        }
        auto first = deque.steal_within_access();
        if (first.status == StealStatus::Success) {
            batch.add(first.job);
            // The batch stops at `limit` or at the first unsuccessful steal; with a limit of 1
            // (take_one) it holds exactly one job.
            while (batch.size() < limit) {
                auto next = deque.steal_within_access();
                if (next.status != StealStatus::Success) break;
                batch.add(next.job);
            }
            deque.leave_access();
            return;
        }
        deque.leave_access();
        // Only a lost race, a status other than Success or Empty, is retried after a backoff step.
        if (first.status == StealStatus::Empty) return;
        wait.step();
    }
}

}  // namespace

WorkerQueues::WorkerQueues(std::uint64_t ring_capacity, Planes shared_planes)
    : admission(ring_capacity), planes(std::move(shared_planes)) {}

std::pair<WorkerQueueOwner, std::shared_ptr<WorkerQueues>> WorkerQueues::create(std::uint64_t ring_capacity,
                                                                                  std::uint64_t local_capacity) {
    // Plane 1 gets `local_capacity`. The owner keeps `initial` so that shrink_drained_planes
    // returns each plane to its starting size.
    std::array<std::uint64_t, 4> initial{default_plane_capacity, local_capacity, default_plane_capacity,
                                         default_plane_capacity};
    Planes planes;
    for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = Plane::with_capacity(initial[i]);
    auto shared = std::make_shared<WorkerQueues>(ring_capacity, planes);
    // `planes` was copied into the shared record above before it is moved here; swapping these two
    // steps would give the shared record an emptied array.
    return {WorkerQueueOwner(std::move(planes), shared, initial), shared};
}

std::expected<void, PrioritizedJob> WorkerQueues::try_push_external(Priority priority, const ScheduledJob& job) {
    // On a full ring the entry comes back and the count is left unchanged.
    auto pushed = admission.push(PrioritizedJob{priority, job});
    // Relaxed: the count is a hint (see job_count).
    if (pushed) job_count.fetch_add(1, std::memory_order_relaxed);
    return pushed;
}

std::optional<ScheduledJob> WorkerQueues::take_one() {
    // A zero hint gives nothing, even while a push is in flight.
    if (job_count_hint() == 0) return std::nullopt;
    std::optional<ScheduledJob> job;
    // Testing `plane-- > 0` before the body visits indices 3, 2, 1, 0 for four planes without
    // wrapping the unsigned index, and stops at the first job.
    for (std::size_t plane = planes.size(); !job && plane-- > 0;) {
        StolenBatch<ScheduledJob> one;
        steal_up_to(*planes[plane], 1, one);
        if (!one.empty()) job = one.take();
    }
    if (!job) {
        // The ring is read only when every plane gave nothing.
        if (auto entry = admission.pop()) job = entry->job;
    }
    // Relaxed: see job_count.
    if (job) job_count.fetch_sub(1, std::memory_order_relaxed);
    return job;
}

WorkerQueueOwner::WorkerQueueOwner(Planes planes, std::shared_ptr<WorkerQueues> shared,
                                   std::array<std::uint64_t, 4> initial)
    : planes_(std::move(planes)), shared_(std::move(shared)), initial_capacities_(initial) {}

std::optional<ScheduledJob> WorkerQueueOwner::pop_planes() {
    for (std::size_t plane = planes_.size(); plane-- > 0;) {
        if (auto job = planes_[plane]->pop()) return job;
    }
    return std::nullopt;
}

void WorkerQueueOwner::push_into_plane(Priority priority, const ScheduledJob& job) {
    auto plane = static_cast<std::size_t>(priority);
    if (plane >= planes_.size()) {
        // `job` is const, so a copy is discarded before the process stops.
        ScheduledJob misplaced = job;
        misplaced.discard();
        kavrel::domain::error::fail_invariant("invariant: job priority names one of the four planes");
    }
    planes_[plane]->push(job);
}

bool WorkerQueueOwner::planes_have_room() const noexcept {
    // Checked on all four planes because an entry's priority is known only after it has left the
    // ring.
    return std::all_of(planes_.begin(), planes_.end(), [](const Plane& p) { return p->pushes_before_growth() > 0; });
}

std::optional<ScheduledJob> WorkerQueueOwner::pop_local() {
    if (shared_->job_count_hint() == 0) return std::nullopt;
    std::optional<ScheduledJob> job = pop_planes();
    if (!job) {
        // Entries stay within this worker, so moving them leaves job_count alone. The pop that
        // follows may return an entry just moved.
        while (planes_have_room()) {
            auto entry = shared_->admission.pop();
            if (!entry) break;
            push_into_plane(entry->priority, entry->job);
        }
        job = pop_planes();
    }
    // Relaxed: see job_count.
    if (job) shared_->job_count.fetch_sub(1, std::memory_order_relaxed);
    return job;
}

std::optional<ScheduledJob> WorkerQueueOwner::steal_from_planes(WorkerQueues& victim) {
    for (std::size_t plane = victim.planes.size(); plane-- > 0;) {
        StolenBatch<ScheduledJob> batch;
        // The first job is returned, the rest must fit this worker's plane as it is.
        const std::uint64_t room = planes_[plane]->pushes_before_growth();
        // The limit is min(16, room + 1). For example, room 5 steals 6: one is returned and 5 fill
        // the plane without growth. Room 0 steals only the returned job.
        steal_up_to(*victim.planes[plane], std::min<std::size_t>(steal_batch_limit, static_cast<std::size_t>(room) + 1), batch);
        if (batch.empty()) continue;
        ScheduledJob result = batch.take();
        std::uint64_t moved = 0;
        while (!batch.empty()) {
            planes_[plane]->push(batch.take());
            ++moved;
        }
        // Relaxed: see job_count.
        shared_->job_count.fetch_add(moved, std::memory_order_relaxed);
        // The victim loses moved + 1 while this worker gains only `moved`, since the returned job
        // goes to the caller and is counted in neither.
        victim.job_count.fetch_sub(moved + 1, std::memory_order_relaxed);
        return result;
    }
    return std::nullopt;
}

std::optional<ScheduledJob> WorkerQueueOwner::steal_from_ring(WorkerQueues& victim) {
    // The first entry needs no room because it goes to the caller and not into a plane.
    auto first = victim.admission.pop();
    if (!first) return std::nullopt;
    // Relaxed: see job_count.
    victim.job_count.fetch_sub(1, std::memory_order_relaxed);
    // Held in a batch so that a failure below discards it instead of losing it.
    StolenBatch<ScheduledJob> result;
    result.add(first->job);
    // This stops after 16 entries in all, at an empty ring, or when any plane is full.
    for (std::size_t taken = 1; taken < steal_batch_limit && planes_have_room(); ++taken) {
        auto entry = victim.admission.pop();
        if (!entry) break;
        // The entry has left the victim whether or not its push below succeeds.
        victim.job_count.fetch_sub(1, std::memory_order_relaxed);
        push_into_plane(entry->priority, entry->job);
        shared_->job_count.fetch_add(1, std::memory_order_relaxed);
    }
    return result.take();
}

std::optional<ScheduledJob> WorkerQueueOwner::steal_batch(WorkerQueues& victim) {
    if (victim.job_count_hint() == 0) return std::nullopt;
    // Planes are tried before the ring.
    if (auto job = steal_from_planes(victim)) return job;
    return steal_from_ring(victim);
}

void WorkerQueueOwner::shrink_drained_planes() {
    for (std::size_t plane = 0; plane < planes_.size(); ++plane) {
        // Each plane is given its own starting capacity, which for plane 1 is `local_capacity`.
        planes_[plane]->shrink_if_drained(initial_capacities_[plane]);
    }
}

}  // namespace dravik_executor::schedule::queue::worker
