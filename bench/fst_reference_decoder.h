// The anchor of the search benchmark: a token-passing decoder over OpenFst's ConstFst, built the
// way a fast decoder is built, so that the search is measured against something strong.
//
// It decodes the same graph (converted from the SFST file) on the same producer rows with the
// same beam: the same emitting pass with a tightening cutoff, the same non-emitting pass over a
// stack of states, the same pruning, visited in the same order, so it finds the same survivors
// with the same costs (single-precision sums in the engine's order: equal survivors mean equal
// bits) and settles ties alike. What makes it fast:
//  - a state's epsilon arcs come first in the ConstFst, so they are its first
//    NumInputEpsilons: the emitting pass starts behind them, the non-emitting pass reads them
//    alone and skips a state without any on its record. That is all a token-passing search
//    gains from sorting by input label; the other arcs keep their file order, because sorted
//    by label they would reach states in another order, and a tie between two tokens of equal
//    cost on different states would pick another best path than the engine's;
//  - recombination through a dense per-state slot array stamped with the frame's generation:
//    one load finds a state's entry, and a new frame empties the array by a new stamp;
//  - a frame's tokens live in an arena emptied per frame; the survivors' histories go into a
//    traceback array of back-pointers emptied only at a restart, so nothing is counted, freed
//    or allocated per token once the arrays have grown;
//  - the best cost of a frame is kept while its tokens are made, not searched for;
//  - the producer's row is read in place when the producer keeps its rows in one array;
//  - the next token's arc range is prefetched while one is expanded.
// It keeps no statistics and prints nothing.
#ifndef TOVIK_BENCH_FST_REFERENCE_DECODER_H
#define TOVIK_BENCH_FST_REFERENCE_DECODER_H

#include <fst/fstlib.h>
#include <math.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "asr_lib/decoder/wfst/producer.h"
#include "asr_lib/decoder/wfst/sfst.h"

namespace fst_reference {

using fst::StdArc;

// A ConstFst whose implementation is in reach, so that a state's record is read inline rather
// than through the virtual interface.
class ConstGraph : public fst::StdConstFst {
public:
    explicit ConstGraph(const fst::Fst<StdArc> &f) : fst::StdConstFst(f) {}
    const Impl *impl() const { return GetSharedImpl().get(); }
};

// The SFST graph as a ConstFst: the same states, arcs, labels and weights, each state's
// epsilon arcs first and otherwise in file order. Self-loops are left out (the engine never
// follows one) and each final marker becomes its state's final weight.
struct Graph {
    std::unique_ptr<ConstGraph> fst;
    std::vector<uint32_t> sfst_arc; // per ConstFst arc, in the ConstFst's order: SFST index
};

inline Graph convert(const uint8_t *image, const uint32_t *olabels)
{
    Graph g;
    fst::StdVectorFst v;
    const uint32_t states = (uint32_t)sfst_get_state_cnt(image);
    v.ReserveStates(states);
    for (uint32_t s = 0; s < states; s++)
        v.AddState();
    if (states > 0)
        v.SetStart(0);
    std::vector<std::pair<StdArc, uint32_t>> arcs;
    for (uint32_t s = 0; s < states; s++) {
        arcs.clear();
        sfst_iter_t it;
        sfst_arc_t arc;
        sfst_iter_state_init(image, s, &it);
        while (sfst_iter_state(&it, &arc)) {
            if (arc.nextstate == s)
                continue;
            uint32_t idx = (uint32_t)sfst_get_arc_idx(image, arc.data);
            arcs.emplace_back(StdArc((int)arc.ilabel, (int)olabels[idx], arc.weight,
                                     (StdArc::StateId)arc.nextstate),
                              idx);
        }
        std::stable_partition(arcs.begin(), arcs.end(),
                              [](const auto &a) { return a.first.ilabel == 0; });
        v.ReserveArcs(s, arcs.size());
        for (const auto &a : arcs) {
            v.AddArc(s, a.first);
            g.sfst_arc.push_back(a.second);
        }
        float fc = sfst_get_finalcost(image, s);
        if (fc != SFST_NOT_FINAL)
            v.SetFinal(s, fc);
    }
    g.fst.reset(new ConstGraph(v));
    return g;
}

class Decoder {
public:
    Decoder(const Graph &g, float beam)
        : g_(g), impl_(g.fst->impl()), beam_(beam), slot_((size_t)impl_->NumStates())
    {
        base_ = impl_->NumStates() > 0 ? impl_->Arcs(0) : nullptr;
    }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    // A new search: a token on the start state, its epsilon closure followed, nothing pruned.
    void Clear()
    {
        hist_.clear();
        hist_.push_back(Link{kNone, kStartArc});
        begin_frame();
        const uint32_t start = (uint32_t)impl_->Start();
        slot_[start] = Slot{gen_, 0};
        cur_.push_back(Entry{start, 0.0f, 0});
        toks_.push_back(Tok{kNone, kStartArc, 0});
        best_ = 0.0f;
        process_nonemitting();
        active_.clear();
        for (const Entry &e : cur_)
            active_.push_back(Entry{e.state, e.cost, store(e.ref)});
    }

    // One step over every frame the producer holds; false when no token survives.
    bool Decoding(producer_t *producer)
    {
        const int32_t frames = producer->NumFramesReady(producer);
        for (int32_t f = 0; f < frames; f++) {
            begin_frame();
            if (const float *row = producer_row(producer, f))
                process_emitting([row](int32_t label) { return row[label]; });
            else
                process_emitting([producer, f](int32_t label) {
                    return producer->LogLikelihood(producer, f, label);
                });
            process_nonemitting();
            prune();
        }
        return !active_.empty();
    }

    std::map<uint32_t, float> Survivors() const
    {
        std::map<uint32_t, float> m;
        for (const Entry &e : active_)
            m[e.state] = e.cost;
        return m;
    }

    // The best path's SFST arc indices, oldest first, and its cost (with the final cost when
    // some token stands on a final state); false without tokens.
    bool BestPath(std::vector<uint32_t> *arcs, float *cost) const
    {
        using Weight = StdArc::Weight;
        bool final = false;
        for (const Entry &e : active_)
            final |= e.cost != INFINITY && impl_->Final(e.state) != Weight::Zero();
        const Entry *best = nullptr;
        float best_cost = INFINITY;
        for (const Entry &e : active_) {
            float c = e.cost;
            if (final) {
                Weight w = impl_->Final(e.state);
                c += w == Weight::Zero() ? SFST_NOT_FINAL : w.Value();
            }
            if (c != INFINITY && (best == nullptr || c < best_cost)) {
                best = &e;
                best_cost = c;
            }
        }
        if (best == nullptr)
            return false;
        arcs->clear();
        for (uint32_t l = best->ref; hist_[l].prev != kNone; l = hist_[l].prev)
            arcs->push_back(g_.sfst_arc[hist_[l].arc]);
        std::reverse(arcs->begin(), arcs->end());
        *cost = best_cost;
        return true;
    }

private:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    static constexpr uint32_t kStartArc = 0xFFFFFFFFu;
    // Marks a token's predecessor as a token of the same frame (reached by an epsilon arc)
    // rather than a traceback entry.
    static constexpr uint32_t kSameFrame = 0x80000000u;

    // A state of the frame and its token: ref is the token's place in the arena while the
    // frame is built, its traceback entry once the token survived.
    struct Entry {
        uint32_t state;
        float cost;
        uint32_t ref;
    };
    struct Tok {
        uint32_t prev; // traceback entry, or kSameFrame | arena place
        uint32_t arc;  // ConstFst arc number it entered its state by
        uint32_t link; // its traceback entry once stored, else kNone
    };
    struct Link {
        uint32_t prev; // kNone for the start
        uint32_t arc;
    };
    struct Slot {
        uint32_t gen;
        uint32_t entry;
    };

    void begin_frame()
    {
        if (++gen_ == 0) { // the stamps wrapped: old ones could look current again
            std::fill(slot_.begin(), slot_.end(), Slot{0, 0});
            gen_ = 1;
        }
        cur_.clear();
        toks_.clear();
        best_ = INFINITY;
    }

    // Keeps the cheaper of the held token and a new one of cost `cost`; true when the new one
    // was stored.
    bool offer(uint32_t s, uint32_t arc, uint32_t prev, float cost)
    {
        Slot &sl = slot_[s];
        if (sl.gen == gen_) {
            Entry &e = cur_[sl.entry];
            if (!(e.cost > cost))
                return false;
            e.cost = cost;
            e.ref = (uint32_t)toks_.size();
        } else {
            sl = Slot{gen_, (uint32_t)cur_.size()};
            cur_.push_back(Entry{s, cost, (uint32_t)toks_.size()});
        }
        toks_.push_back(Tok{prev, arc, kNone});
        if (cost < best_)
            best_ = cost;
        return true;
    }

    template <class Score> void process_emitting(Score score)
    {
        float cutoff = INFINITY;
        const size_t n = active_.size();
        for (size_t i = 0; i < n; i++) {
            if (i + 1 < n)
                __builtin_prefetch(impl_->Arcs(active_[i + 1].state));
            const Entry a = active_[i];
            const StdArc *arc = impl_->Arcs(a.state);
            const StdArc *end = arc + impl_->NumArcs(a.state);
            for (arc += impl_->NumInputEpsilons(a.state); arc < end; ++arc) {
                float ac = -score(arc->ilabel);
                float total = (a.cost + arc->weight.Value()) + ac;
                if (total >= cutoff)
                    continue;
                if (total + beam_ < cutoff)
                    cutoff = total + beam_;
                offer((uint32_t)arc->nextstate, (uint32_t)(arc - base_), a.ref, total);
            }
        }
    }

    void process_nonemitting()
    {
        const float cutoff = best_ + beam_;
        queue_.clear();
        for (const Entry &e : cur_)
            if (!(e.cost > cutoff) && impl_->NumInputEpsilons(e.state) > 0)
                queue_.push_back(e.state);
        while (!queue_.empty()) {
            const uint32_t s = queue_.back();
            queue_.pop_back();
            const Entry e = cur_[slot_[s].entry];
            const StdArc *arc = impl_->Arcs(s);
            const StdArc *end = arc + impl_->NumInputEpsilons(s);
            for (; arc < end; ++arc) {
                float cost = (e.cost + arc->weight.Value()) + 0.0f;
                if (cost > cutoff)
                    continue;
                if (offer((uint32_t)arc->nextstate, (uint32_t)(arc - base_), kSameFrame | e.ref,
                          cost) &&
                    impl_->NumInputEpsilons(arc->nextstate) > 0)
                    queue_.push_back((uint32_t)arc->nextstate);
            }
        }
    }

    void prune()
    {
        const float limit = best_ + beam_;
        active_.clear();
        for (const Entry &e : cur_)
            if (e.cost < limit)
                active_.push_back(Entry{e.state, e.cost, store(e.ref)});
    }

    // The traceback entry of arena token t, stored now with those of its same-frame
    // predecessors that are not stored yet.
    uint32_t store(uint32_t t)
    {
        chain_.clear();
        uint32_t below;
        for (;;) {
            const Tok &k = toks_[t];
            if (k.link != kNone) {
                below = k.link;
                break;
            }
            chain_.push_back(t);
            if (k.prev == kNone || !(k.prev & kSameFrame)) {
                below = k.prev;
                break;
            }
            t = k.prev & ~kSameFrame;
        }
        for (size_t i = chain_.size(); i-- > 0;) {
            Tok &k = toks_[chain_[i]];
            hist_.push_back(Link{below, k.arc});
            below = k.link = (uint32_t)hist_.size() - 1;
        }
        return below;
    }

    const Graph &g_;
    const ConstGraph::Impl *impl_;
    const StdArc *base_ = nullptr;
    const float beam_;
    std::vector<Slot> slot_;
    uint32_t gen_ = 0;
    float best_ = INFINITY;
    std::vector<Entry> cur_, active_;
    std::vector<Tok> toks_;
    std::vector<Link> hist_;
    std::vector<uint32_t> queue_, chain_;
};

} // namespace fst_reference

#endif
