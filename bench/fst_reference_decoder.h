// The anchor of the search benchmark: a plain token-passing decoder over OpenFst's ConstFst.
//
// It decodes the same graph (converted from the SFST file) on the same producer rows with the
// same beam, and finds the same survivors with the same costs: one token per state in a
// std::unordered_map, each token allocated with new and freed when its last holder lets go,
// an emitting pass with a tightening cutoff, a non-emitting pass over a stack of states,
// pruning into a fresh map. Costs are single-precision sums in the engine's order, so equal
// survivors mean equal bits. It keeps no statistics and prints nothing.
#ifndef TOVIK_BENCH_FST_REFERENCE_DECODER_H
#define TOVIK_BENCH_FST_REFERENCE_DECODER_H

#include <fst/fstlib.h>
#include <math.h>

#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "asr_lib/decoder/wfst/producer.h"
#include "asr_lib/decoder/wfst/sfst.h"

namespace fst_reference {

using fst::StdArc;
using StateId = StdArc::StateId;

// The SFST graph as a ConstFst: the same states, arcs, labels and weights. Self-loops are left
// out (the engine never follows one) and each final marker becomes its state's final weight.
struct Graph {
    std::unique_ptr<fst::StdConstFst> fst;
    std::vector<uint32_t> first_arc; // per state: the number of its first arc in the ConstFst
    std::vector<uint32_t> sfst_arc;  // per ConstFst arc, numbered state by state: SFST index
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
    g.first_arc.reserve(states);
    for (uint32_t s = 0; s < states; s++) {
        g.first_arc.push_back((uint32_t)g.sfst_arc.size());
        sfst_iter_t it;
        sfst_arc_t arc;
        sfst_iter_state_init(image, s, &it);
        while (sfst_iter_state(&it, &arc)) {
            if (arc.nextstate == s)
                continue;
            uint32_t idx = (uint32_t)sfst_get_arc_idx(image, arc.data);
            v.AddArc(s, StdArc((int)arc.ilabel, (int)olabels[idx], arc.weight,
                               (StateId)arc.nextstate));
            g.sfst_arc.push_back(idx);
        }
        float fc = sfst_get_finalcost(image, s);
        if (fc != SFST_NOT_FINAL)
            v.SetFinal(s, fc);
    }
    g.fst.reset(new fst::StdConstFst(v));
    return g;
}

class Decoder {
public:
    Decoder(const Graph &g, float beam) : g_(g), fst_(*g.fst), beam_(beam) {}
    ~Decoder()
    {
        clear_toks(cur_);
        clear_toks(prev_);
    }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    // A new search: a token on the start state, its epsilon closure followed.
    void Clear()
    {
        clear_toks(cur_);
        clear_toks(prev_);
        cur_[fst_.Start()] = new Token{kStartArc, nullptr, 1, 0.0f};
        process_nonemitting();
    }

    // One step over every frame the producer holds; false when no token survives.
    bool Decoding(producer_t *producer)
    {
        const int32_t frames = producer->NumFramesReady(producer);
        for (int32_t f = 0; f < frames; f++) {
            clear_toks(prev_);
            std::swap(cur_, prev_);
            process_emitting(producer, f);
            process_nonemitting();
            prune();
        }
        return !cur_.empty();
    }

    std::map<uint32_t, float> Survivors() const
    {
        std::map<uint32_t, float> m;
        for (const auto &kv : cur_)
            m[(uint32_t)kv.first] = kv.second->cost;
        return m;
    }

    // The best path's SFST arc indices, oldest first, and its cost (with the final cost when
    // some token stands on a final state); false without tokens.
    bool BestPath(std::vector<uint32_t> *arcs, float *cost) const
    {
        bool final = false;
        for (const auto &kv : cur_)
            final |= kv.second->cost != INFINITY && fst_.Final(kv.first) != Weight::Zero();
        const Token *best = nullptr;
        float best_cost = INFINITY;
        for (const auto &kv : cur_) {
            float c = kv.second->cost;
            if (final) {
                Weight w = fst_.Final(kv.first);
                c += w == Weight::Zero() ? SFST_NOT_FINAL : w.Value();
            }
            if (c != INFINITY && (best == nullptr || c < best_cost)) {
                best = kv.second;
                best_cost = c;
            }
        }
        if (best == nullptr)
            return false;
        arcs->clear();
        for (const Token *t = best; t->prev; t = t->prev)
            arcs->push_back(g_.sfst_arc[t->arc]);
        std::reverse(arcs->begin(), arcs->end());
        *cost = best_cost;
        return true;
    }

private:
    using Weight = StdArc::Weight;
    static constexpr uint32_t kStartArc = 0xFFFFFFFFu;

    struct Token {
        uint32_t arc; // ConstFst arc number it entered its state by
        Token *prev;
        int32_t ref;
        float cost;
    };
    using TokMap = std::unordered_map<StateId, Token *>;

    static void release(Token *t)
    {
        while (t && --t->ref == 0) {
            Token *prev = t->prev;
            delete t;
            t = prev;
        }
    }
    static void clear_toks(TokMap &m)
    {
        for (auto &kv : m)
            release(kv.second);
        m.clear();
    }

    // Keeps the cheaper of the held token and a new one of cost `cost`; true when the new
    // one was stored.
    bool offer(StateId s, uint32_t arc, Token *prev, float cost)
    {
        auto it = cur_.find(s);
        if (it != cur_.end() && !(it->second->cost > cost))
            return false;
        Token *n = new Token{arc, prev, 1, cost};
        prev->ref++;
        if (it == cur_.end()) {
            cur_.emplace(s, n);
        } else {
            release(it->second);
            it->second = n;
        }
        return true;
    }

    void process_emitting(producer_t *producer, int32_t f)
    {
        float cutoff = INFINITY;
        for (const auto &kv : prev_) {
            const StateId s = kv.first;
            Token *t = kv.second;
            uint32_t a = g_.first_arc[s];
            for (fst::ArcIterator<fst::StdConstFst> ai(fst_, s); !ai.Done(); ai.Next(), a++) {
                const StdArc &arc = ai.Value();
                if (arc.ilabel == 0)
                    continue;
                float ac = -producer->LogLikelihood(producer, f, arc.ilabel);
                float total = (t->cost + arc.weight.Value()) + ac;
                if (total >= cutoff)
                    continue;
                if (total + beam_ < cutoff)
                    cutoff = total + beam_;
                offer(arc.nextstate, a, t, total);
            }
        }
    }

    void process_nonemitting()
    {
        queue_.clear();
        float best = INFINITY;
        for (const auto &kv : cur_) {
            queue_.push_back(kv.first);
            best = std::min(best, kv.second->cost);
        }
        const float cutoff = best + beam_;
        while (!queue_.empty()) {
            const StateId s = queue_.back();
            queue_.pop_back();
            Token *t = cur_[s];
            uint32_t a = g_.first_arc[s];
            for (fst::ArcIterator<fst::StdConstFst> ai(fst_, s); !ai.Done(); ai.Next(), a++) {
                const StdArc &arc = ai.Value();
                if (arc.ilabel != 0)
                    continue;
                float cost = (t->cost + arc.weight.Value()) + 0.0f;
                if (cost > cutoff)
                    continue;
                if (offer(arc.nextstate, a, t, cost))
                    queue_.push_back(arc.nextstate);
            }
        }
    }

    void prune()
    {
        if (cur_.empty())
            return;
        float best = INFINITY;
        for (const auto &kv : cur_)
            best = std::min(best, kv.second->cost);
        const float limit = best + beam_;
        kept_.clear();
        for (const auto &kv : cur_) {
            if (kv.second->cost < limit)
                kept_.emplace(kv.first, kv.second);
            else
                release(kv.second);
        }
        cur_.clear();
        std::swap(cur_, kept_);
    }

    const Graph &g_;
    const fst::StdConstFst &fst_;
    const float beam_;
    TokMap cur_, prev_, kept_;
    std::vector<StateId> queue_;
};

} // namespace fst_reference

#endif
