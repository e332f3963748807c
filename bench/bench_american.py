"""Accurate American prices, Greeks and implied volatilities beside QuantLib.

Times american_price at tol 1e-5 and 1e-8 on a book of options with one and
two threads (each in its own process, so that OMP_NUM_THREADS takes effect),
and QuantLib's QdFpAmericanEngine (fast and high-precision schemes) on a
subset, with every side's measured error against a converged reference (the
pricer at settings far beyond any tolerance, which agrees with QuantLib's
high-precision value-matching scheme). Then american_greeks against the
engine plus bumps, and american_implied_vol on a 1,000-quote chain against
AmericanOption.impliedVolatility. Prints time per option and the ratios.

Then the double-boundary regime (a put with q < r < 0, a call with
r < q < 0): price, Greeks and implied volatility per option at several
tolerances, one thread and two, beside the single-boundary price of the
same options with the rates made positive (same maturities and tolerance);
once for short maturities, where the band is open at expiry, and once for
long ones with volatilities at which it closes before."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import numpy as np

from timing import best_of

N_BOOK = 2_000
N_QUANTLIB = 200
N_CHAIN = 1_000
N_QL_IV = 20
TOLS = (1e-3, 1e-4, 1e-5, 1e-8)
N_QL_HIGH = 40
# The double-boundary regime: options per tolerance (fewer where each costs more;
# below 1e-6 only the integral equations price, NaN where their settings disagree).
REGIME_TOLS = {1e-3: 200, 1e-4: 200, 1e-5: 100, 1e-6: 40, 1e-7: 24, 1e-8: 12}
N_REGIME_GREEKS = 40
# Repeats of each regime timing (the first also builds each thread's tables).
REGIME_REPEATS = 3
N_REGIME_IV = 8
# (label, maturities, volatilities): short maturities, the band open at expiry;
# long ones at volatilities where it closes before.
REGIMES = (("open", (0.1, 2.0), (0.1, 0.5)), ("closing", (3.0, 10.0), (0.3, 0.6)))


def book(n: int, seed: int = 2024) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(seed)
    k = np.full(n, 100.0)
    return dict(
        s=k * np.exp(rng.uniform(np.log(0.8), np.log(1.25), n)),
        k=k,
        r=rng.uniform(0.0, 0.08, n),
        q=rng.uniform(0.0, 0.06, n),
        sigma=rng.uniform(0.1, 0.5, n),
        tau=np.round(rng.uniform(0.1, 2.0, n) * 365) / 365,
        option_type=rng.integers(0, 2, n).astype(np.int32),
    )


def regime_book(
    n: int, taus: tuple[float, float], sigmas: tuple[float, float], seed: int = 2027
) -> dict[str, np.ndarray]:
    """Options with two exercise boundaries (moneyness 0.8..1.25; put-form r in
    -3%..-0.1%, q 0.5% to 5% below it) with the maturities and volatilities given."""
    rng = np.random.default_rng(seed)
    r = rng.uniform(-0.03, -0.001, n)
    q = r - rng.uniform(0.005, 0.05, n)
    kind = rng.integers(0, 2, n).astype(np.int32)
    k = np.full(n, 100.0)
    return dict(
        s=k * np.exp(rng.uniform(np.log(0.8), np.log(1.25), n)),
        k=k,
        r=np.where(kind > 0, q, r),
        q=np.where(kind > 0, r, q),
        sigma=rng.uniform(*sigmas, n),
        tau=np.round(rng.uniform(*taus, n) * 365) / 365,
        option_type=kind,
    )


NAMES = ("s", "k", "r", "q", "sigma", "tau", "option_type")


def regime_child(out: dict[str, float]) -> None:
    for label, taus, sigmas in REGIMES:
        regime_part(out, label, taus, sigmas)


def regime_part(
    out: dict[str, float], label: str, taus: tuple[float, float], sigmas: tuple[float, float]
) -> None:
    import orvelta

    for tol, n in REGIME_TOLS.items():
        b = regime_book(n, taus, sigmas)
        args = [b[x] for x in NAMES]
        # The same options with the rates' signs flipped: one boundary.
        pos = [-b[x] if x in ("r", "q") else b[x] for x in NAMES]
        t, prices = best_of(lambda: orvelta.american_price(*args, tol=tol), REGIME_REPEATS)
        out[f"{label}_price_{tol:g}"] = t / n
        out[f"{label}_nan_{tol:g}"] = int(np.isnan(prices).sum())
        single = best_of(lambda: orvelta.american_price(*pos, tol=tol), 3)[0]
        out[f"{label}_single_{tol:g}"] = single / n
    b = regime_book(N_REGIME_GREEKS, taus, sigmas)
    args = [b[x] for x in NAMES]
    greeks = best_of(lambda: orvelta.american_greeks(*args, tol=1e-5), REGIME_REPEATS)[0]
    out[f"{label}_greeks_1e-05"] = greeks / N_REGIME_GREEKS
    price = best_of(lambda: orvelta.american_price(*args, tol=1e-5), REGIME_REPEATS)[0]
    out[f"{label}_price_g_1e-05"] = price / N_REGIME_GREEKS
    b = regime_book(N_REGIME_IV, taus, sigmas)
    quotes = orvelta.american_price(*[b[x] for x in NAMES], tol=1e-6)
    ok = ~np.isnan(quotes)
    rest = [b[x][ok] for x in ("s", "k", "r", "q", "tau", "option_type")]
    t, iv = best_of(
        lambda: orvelta.american_implied_vol(quotes[ok], *rest, tol=1e-6), REGIME_REPEATS
    )
    out[f"{label}_iv"] = t / max(int(ok.sum()), 1)
    price = best_of(
        lambda: orvelta.american_price(*[b[x][ok] for x in NAMES], tol=1e-6), REGIME_REPEATS
    )[0]
    out[f"{label}_iv_price"] = price / max(int(ok.sum()), 1)
    err = np.abs(iv - b["sigma"][ok])
    out[f"{label}_iv_err"] = float(np.nanmax(err)) if ok.any() else float("nan")


def reference(b: dict[str, np.ndarray]) -> np.ndarray:
    from orvelta import _engines

    return _engines._american_price_scheme(
        b["s"], b["k"], b["r"], b["q"], b["sigma"], b["tau"], b["option_type"], 64, 64, 24, 44, 5
    )


def child() -> None:
    import orvelta

    b = book(N_BOOK)
    args = [b[x] for x in ("s", "k", "r", "q", "sigma", "tau", "option_type")]
    out: dict[str, float] = {}
    orvelta.american_price(*[a[:200] for a in args])  # wake the thread team
    for tol in TOLS:
        # Cheap tolerances take a few milliseconds a call: more tries, so that
        # the two-thread figure is not set by another job taking a core.
        tries = 3 if tol < 1e-6 else 9
        out[f"price_{tol:g}"] = (
            best_of(lambda: orvelta.american_price(*args, tol=tol), tries)[0] / N_BOOK
        )
    out["greeks_1e-05"] = best_of(lambda: orvelta.american_greeks(*args, tol=1e-5), 3)[0] / N_BOOK
    c = chain(N_CHAIN)
    prices = orvelta.american_price(
        c["s"], c["k"], c["r"], c["q"], c["sigma"], c["tau"], c["option_type"], tol=1e-10
    )
    # The default tolerance (1e-10 in sigma), then QuantLib's accuracy (1e-6).
    for tol, key in ((1e-10, "iv"), (1e-6, "iv_1e-06")):
        seconds, iv = best_of(
            lambda: orvelta.american_implied_vol(
                prices, c["s"], c["k"], c["r"], c["q"], c["tau"], c["option_type"], tol=tol
            ),
            2,
        )
        out[key] = seconds / N_CHAIN
        ok = ~np.isnan(iv)
        out[f"{key}_err"] = float(np.max(np.abs(iv[ok] - c["sigma"][ok])))
        out[f"{key}_solved"] = int(ok.sum())
    regime_child(out)
    print(json.dumps(out))


def chain(n: int) -> dict[str, np.ndarray]:
    """One underlying: strikes 70..130 across expiries a month to two years."""
    rng = np.random.default_rng(7)
    k = rng.uniform(70.0, 130.0, n)
    tau = np.round(rng.uniform(1 / 12, 2.0, n) * 365) / 365
    kind = rng.integers(0, 2, n).astype(np.int32)
    sigma = 0.2 + 0.1 * ((k - 100.0) / 30.0) ** 2
    return dict(
        s=np.full(n, 100.0),
        k=k,
        r=np.full(n, 0.04),
        q=np.full(n, 0.015),
        sigma=sigma,
        tau=tau,
        option_type=kind,
    )


def run_child(threads: int) -> dict[str, float]:
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    proc = subprocess.run(
        [sys.executable, __file__, "--child"], capture_output=True, text=True, env=env, check=True
    )
    return json.loads(proc.stdout)


class QuantLibBook:
    def __init__(self, b: dict[str, np.ndarray], n: int) -> None:
        import QuantLib as ql

        self.ql = ql
        self.today = ql.Date(2, 1, 2025)
        ql.Settings.instance().evaluationDate = self.today
        dc = ql.Actual365Fixed()
        self.spot, self.rate, self.div, self.vol = (ql.SimpleQuote(0.0) for _ in range(4))
        self.process = ql.BlackScholesMertonProcess(
            ql.QuoteHandle(self.spot),
            ql.YieldTermStructureHandle(ql.FlatForward(self.today, ql.QuoteHandle(self.div), dc)),
            ql.YieldTermStructureHandle(ql.FlatForward(self.today, ql.QuoteHandle(self.rate), dc)),
            ql.BlackVolTermStructureHandle(
                ql.BlackConstantVol(self.today, ql.NullCalendar(), ql.QuoteHandle(self.vol), dc)
            ),
        )
        self.b = b
        self.n = n
        self.options = []
        for i in range(n):
            days = int(round(b["tau"][i] * 365))
            kind = ql.Option.Call if b["option_type"][i] > 0 else ql.Option.Put
            self.options.append(
                ql.VanillaOption(
                    ql.PlainVanillaPayoff(kind, float(b["k"][i])),
                    ql.AmericanExercise(self.today, self.today + days),
                )
            )

    def engine(self, scheme: str):
        ql = self.ql
        sch = {
            "fast": ql.QdFpAmericanEngine.fastScheme(),
            "high": ql.QdFpAmericanEngine.highPrecisionScheme(),
        }[scheme]
        return ql.QdFpAmericanEngine(self.process, sch)

    def set_market(self, i: int) -> None:
        self.spot.setValue(float(self.b["s"][i]))
        self.rate.setValue(float(self.b["r"][i]))
        self.div.setValue(float(self.b["q"][i]))
        self.vol.setValue(float(self.b["sigma"][i]))

    def prices(self, scheme: str, n: int) -> tuple[float, np.ndarray]:
        engine = self.engine(scheme)
        for opt in self.options[:n]:
            opt.setPricingEngine(engine)
        out = np.empty(n)

        def run() -> None:
            for i, opt in enumerate(self.options[:n]):
                self.set_market(i)
                out[i] = opt.NPV()

        return best_of(run, 2)[0] / n, out

    def greeks_by_bumps(self, scheme: str) -> float:
        """Price, delta and gamma (spot bumps), vega, rho (two bumps each), theta (one
        shorter expiry is not a quote; a one-sided rate-free bump of tau is replaced by
        a second vol-like bump to keep the count): eight valuations per option."""
        engine = self.engine(scheme)
        for opt in self.options:
            opt.setPricingEngine(engine)

        def run() -> None:
            for i, opt in enumerate(self.options):
                self.set_market(i)
                s, r, v = float(self.b["s"][i]), float(self.b["r"][i]), float(self.b["sigma"][i])
                opt.NPV()
                for quote, base, h in (
                    (self.spot, s, 0.01 * s),
                    (self.vol, v, 1e-4),
                    (self.rate, r, 1e-4),
                ):
                    quote.setValue(base + h)
                    opt.NPV()
                    quote.setValue(base - h)
                    opt.NPV()
                    quote.setValue(base)
                self.vol.setValue(v + 2e-4)  # stands in for the expiry bump
                opt.NPV()
                self.vol.setValue(v)

        return best_of(run, 1)[0] / self.n

    def implied_vols(
        self, c: dict[str, np.ndarray], prices: np.ndarray, n: int
    ) -> tuple[float, np.ndarray]:
        ql = self.ql
        opts = []
        for i in range(n):
            days = int(round(c["tau"][i] * 365))
            kind = ql.Option.Call if c["option_type"][i] > 0 else ql.Option.Put
            opts.append(
                ql.VanillaOption(
                    ql.PlainVanillaPayoff(kind, float(c["k"][i])),
                    ql.AmericanExercise(self.today, self.today + days),
                )
            )
        out = np.empty(n)

        def run() -> None:
            for i, opt in enumerate(opts):
                self.spot.setValue(100.0)
                self.rate.setValue(0.04)
                self.div.setValue(0.015)
                self.vol.setValue(0.2)
                try:
                    out[i] = opt.impliedVolatility(
                        float(prices[i]), self.process, 1e-6, 200, 1e-4, 4.0
                    )
                except RuntimeError:
                    out[i] = np.nan

        return best_of(run, 1)[0] / n, out


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child()
        return
    import orvelta

    b = book(N_BOOK)
    args = [b[x] for x in ("s", "k", "r", "q", "sigma", "tau", "option_type")]
    ref = reference(b)
    ours_err = {
        tol: float(np.max(np.abs(orvelta.american_price(*args, tol=tol) - ref))) for tol in TOLS
    }
    one, two = run_child(1), run_child(2)

    qlb = QuantLibBook(b, N_QUANTLIB)
    ql_time, ql_err = {}, {}
    for scheme, n in (("fast", N_QUANTLIB), ("high", N_QL_HIGH)):
        t, p = qlb.prices(scheme, n)
        ql_time[scheme] = t
        ql_err[scheme] = float(np.max(np.abs(p - ref[:n])))

    us = 1e6
    print(
        f"book: {N_BOOK} options (moneyness 0.8..1.25, sigma 0.1..0.5, tau 0.1..2 y); "
        f"QuantLib on the first {N_QUANTLIB} (high precision: {N_QL_HIGH}); errors are max |price - reference|"
    )
    for tol in TOLS:
        print(
            f"  american_price tol {tol:g}: max error {ours_err[tol]:.1e}; "
            f"{one[f'price_{tol:g}'] * us:8.2f} us/option on 1 thread, {two[f'price_{tol:g}'] * us:8.2f} on 2 "
            f"(scaling {one[f'price_{tol:g}'] / two[f'price_{tol:g}']:.2f}x)"
        )
    for scheme in ("fast", "high"):
        print(
            f"  QdFpAmericanEngine {scheme:4s}: max error {ql_err[scheme]:.1e}; {ql_time[scheme] * us:8.2f} us/option"
        )
    # The stated pairings, then equal accuracy: our loosest tolerance whose
    # measured error is at most QuantLib's.
    pairs = [(1e-5, "fast", "tol 1e-5 vs fast"), (1e-8, "high", "tol 1e-8 vs high")]
    for scheme in ("fast", "high"):
        tol = max([t for t in TOLS if ours_err[t] <= ql_err[scheme]], default=min(TOLS))
        pairs.append((tol, scheme, "equal accuracy"))
    for tol, scheme, label in pairs:
        t1, t2 = one[f"price_{tol:g}"], two[f"price_{tol:g}"]
        print(
            f"  {label}: QdFp {scheme} / ours at tol {tol:g} (errors {ql_err[scheme]:.1e} vs {ours_err[tol]:.1e}): "
            f"{ql_time[scheme] / t1:.2f}x on 1 thread, {ql_time[scheme] / t2:.2f}x on 2"
        )

    g1, g2 = one["greeks_1e-05"], two["greeks_1e-05"]
    ql_g = qlb.greeks_by_bumps("fast")
    print(
        f"american_greeks tol 1e-5: {g1 * us:.2f} us/option on 1 thread ({g1 / one['price_1e-05']:.2f}x one price), "
        f"{g2 * us:.2f} on 2; QdFp fast + bumps (8 valuations): {ql_g * us:.2f} us; "
        f"ratio {ql_g / g1:.2f}x on 1 thread, {ql_g / g2:.2f}x on 2"
    )

    c = chain(N_CHAIN)
    prices = orvelta.american_price(
        c["s"], c["k"], c["r"], c["q"], c["sigma"], c["tau"], c["option_type"], tol=1e-10
    )
    ql_iv_t, ql_iv = qlb.implied_vols(c, prices, N_QL_IV)
    ok = ~np.isnan(ql_iv)
    ql_iv_err = (
        float(np.max(np.abs(ql_iv[ok] - c["sigma"][:N_QL_IV][ok]))) if ok.any() else float("nan")
    )
    print(
        f"american_implied_vol, {N_CHAIN}-quote chain, tol 1e-10: {one['iv'] * us:.1f} us/quote on 1 thread, "
        f"{two['iv'] * us:.1f} on 2 (max sigma error {one['iv_err']:.1e}, {one['iv_solved']} solved; the rest sit at "
        f"their exercise value); QuantLib impliedVolatility (accuracy 1e-6, {N_QL_IV} quotes): "
        f"{ql_iv_t * us:.1f} us/quote "
        f"(max error {ql_iv_err:.1e}); ratio {ql_iv_t / one['iv']:.2f}x on 1 thread, {ql_iv_t / two['iv']:.2f}x on 2"
    )
    print(
        f"american_implied_vol at QuantLib's accuracy, tol 1e-6: {one['iv_1e-06'] * us:.1f} us/quote on 1 thread, "
        f"{two['iv_1e-06'] * us:.1f} on 2 (max sigma error {one['iv_1e-06_err']:.1e}, "
        f"{one['iv_1e-06_solved']} solved); "
        f"equal accuracy ratio {ql_iv_t / one['iv_1e-06']:.2f}x on 1 thread, {ql_iv_t / two['iv_1e-06']:.2f}x on 2"
    )
    print_regime(one, two)


def print_regime(one: dict[str, float], two: dict[str, float]) -> None:
    us = 1e6
    for label, taus, sigmas in REGIMES:
        print(
            f"double-boundary regime, band {label} (put q < r < 0, call r < q < 0; moneyness "
            f"0.8..1.25, sigma {sigmas[0]}..{sigmas[1]}, tau {taus[0]}..{taus[1]} y), beside "
            "the same options with the rates' signs flipped (one boundary):"
        )
        for tol, n in REGIME_TOLS.items():
            k = f"{tol:g}"
            p1, p2 = one[f"{label}_price_{k}"], two[f"{label}_price_{k}"]
            s1, s2 = one[f"{label}_single_{k}"], two[f"{label}_single_{k}"]
            print(
                f"  tol {k} ({n} options, {one[f'{label}_nan_{k}']} NaN): {p1 * us:10.1f} "
                f"us/option on 1 thread, {p2 * us:10.1f} on 2; one boundary {s1 * us:8.1f} / "
                f"{s2 * us:8.1f}; ratio {p1 / s1:.1f}x / {p2 / s2:.1f}x"
            )
        g1, g2 = one[f"{label}_greeks_1e-05"], two[f"{label}_greeks_1e-05"]
        print(
            f"  american_greeks tol 1e-5 ({N_REGIME_GREEKS} options): {g1 * us:.1f} us/option "
            f"on 1 thread ({g1 / one[f'{label}_price_g_1e-05']:.2f}x one price), "
            f"{g2 * us:.1f} on 2 ({g2 / two[f'{label}_price_g_1e-05']:.2f}x)"
        )
        i1, i2 = one[f"{label}_iv"], two[f"{label}_iv"]
        print(
            f"  american_implied_vol tol 1e-6 ({N_REGIME_IV} quotes priced at tol 1e-6): "
            f"{i1 * us:.1f} us/quote on 1 thread ({i1 / one[f'{label}_iv_price']:.1f} prices "
            f"at tol 1e-6), {i2 * us:.1f} on 2 (max sigma error {one[f'{label}_iv_err']:.1e})"
        )


if __name__ == "__main__":
    main()
