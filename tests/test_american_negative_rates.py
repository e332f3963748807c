"""The accurate American pricer where the exercise region is a band between
two boundaries: a put with q < r < 0, a call with r < q < 0. The pricer
solves the band's integral equations (open at expiry, or closing before it)
where two settings agree, and falls back to finite differences elsewhere.
Against an extrapolated binomial lattice and the test tree's finite
differences (other methods and code paths), across the edges of the regime
and the band's closing, Greeks against differences, implied volatilities,
batches."""

import math

import numpy as np
import pytest

import orvelta
from american_reference import reference
from references import black_scholes, quantlib_black_scholes

PUT, CALL = 0, 1
# The put that both rates below zero make a standard case, and a call beside it.
ATM_PUT = (100.0, 100.0, -0.01, -0.03, 0.2, 1.0, PUT)
ITM_CALL = (120.0, 100.0, -0.04, -0.01, 0.3, 1.0, CALL)
# Bands that close before expiry: the first at u* = 7.40197 years; the call's
# put form (100, 120, -0.01, -0.03, 0.3) closes too.
CLOSED_PUT = (100.0, 100.0, -0.01, -0.03, 0.2, 10.0, PUT)
CLOSED = [
    CLOSED_PUT,
    (120.0, 100.0, -0.03, -0.01, 0.3, 8.0, CALL),
    (80.0, 100.0, -0.02, -0.05, 0.6, 3.0, PUT),
    # Its first probe, an open band solved close to where the band closes,
    # stalls: once 40 Newton steps of ever shorter line searches (5 ms).
    (
        111.70499650922743,
        100.0,
        -0.010851624673891606,
        -0.026684387090483895,
        0.35564048096998035,
        1.3070713315069791,
        PUT,
    ),
]


def lattice_reference(s, k, r, q, sigma, tau, kind, n=4000):
    """CRR with the European lattice as control variate (American lattice
    minus European lattice plus Black-Scholes), averaged over n and n + 1
    steps (which removes the odd-even oscillation), at n and 2n,
    extrapolated in 1/n; with the change from the same extrapolation at n / 2
    and n as a measure of its error."""
    args = [np.array([x], dtype=float) for x in (s, k, r, q, sigma, tau)]
    kinds = np.array([kind], dtype=np.int32)
    bs = black_scholes(s, k, r, q, sigma, tau, call=kind > 0)

    def avg(m):
        return 0.5 * sum(
            orvelta.american_tree_batch(*args, kinds, steps=j)[0]
            - orvelta.american_tree_batch(*args, kinds, steps=j, american=False)[0]
            + bs
            for j in (m, m + 1)
        )

    half, a, b = avg(n // 2), avg(n), avg(2 * n)
    fine, coarse = 2.0 * b - a, 2.0 * a - half
    return fine, abs(fine - coarse)


def regime(n, seed):
    """r in [-3%, 0], q in [-8%, r] for puts (swapped for calls: r < q < 0),
    sigma 0.05..0.8, tau one day..10 years, moneyness 0.5..2."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n):
        r = rng.uniform(-0.03, 0.0)
        q = rng.uniform(-0.08, r)
        sigma = math.exp(rng.uniform(math.log(0.05), math.log(0.8)))
        tau = math.exp(rng.uniform(math.log(1 / 365), math.log(10.0)))
        s = 100.0 * math.exp(rng.uniform(math.log(0.5), math.log(2.0)))
        kind = int(rng.integers(0, 2))
        if kind == CALL:
            r, q = q, r
        out.append((s, 100.0, r, q, sigma, tau, kind))
    return out


def test_lattice_reference_separates_american_from_european():
    case = ATM_PUT
    fine, change = lattice_reference(*case)
    assert change < 5e-6
    assert fine - black_scholes(*case[:6], call=False) > 0.05


@pytest.mark.slow
def test_sweep_against_the_lattice():
    # 14 options of the regime, seed 21, at tol 1e-3: the lattice's own
    # error (up to a few 1e-4 where the spot is far from the band) is what
    # limits the tolerance it can judge.
    tol = 1e-3
    worst = 0.0
    for case in regime(14, seed=21):
        ref, change = lattice_reference(*case)
        price = orvelta.american_price(*case, tol=tol)
        assert not math.isnan(price), case
        worst = max(worst, (abs(price - ref) - change) / tol)
    assert worst <= 1.0


@pytest.mark.parametrize("tol", [1e-4, pytest.param(1e-5, marks=pytest.mark.slow)])
def test_sweep_against_the_heat_reference(tol):
    # The same 14 options at tighter tolerances against the test tree's
    # drift-following finite differences (the method of the pricer in this
    # regime, written apart from it), Richardson-extrapolated with its own
    # convergence checked.
    for case in regime(14, seed=21):
        for n in (400, 800, 1600):  # refined until its own error estimate is small
            ref, est, _ = reference(*case, n=n)
            if est <= 0.3 * tol:
                break
        assert est <= 0.3 * tol, case
        assert abs(orvelta.american_price(*case, tol=tol) - ref) <= tol + est, case


def test_agrees_with_quantlib_finite_differences():
    ql = pytest.importorskip("QuantLib")
    s, k, r, q, sigma, days = 100.0, 100.0, -0.01, -0.03, 0.2, 365
    today, process = quantlib_black_scholes(ql, s, r, q, sigma)
    option = ql.VanillaOption(
        ql.PlainVanillaPayoff(ql.Option.Put, k), ql.AmericanExercise(today, today + days)
    )
    values = []
    for n in (400, 800, 1600):
        option.setPricingEngine(
            ql.FdBlackScholesVanillaEngine(process, n, n, 0, ql.FdmSchemeDesc.Douglas())
        )
        values.append(option.NPV())
    # QuantLib's grids converge at first order here: extrapolated accordingly.
    ql_ref = 2.0 * values[2] - values[1]
    assert abs(ql_ref - (2.0 * values[1] - values[0])) < 2e-4
    assert orvelta.american_price(s, k, r, q, sigma, 1.0, PUT, tol=1e-6) == pytest.approx(
        ql_ref, abs=2e-4
    )


# The lattice fallback once priced this call below its European value.
REPRODUCER = (
    18.851135331797277,
    100.0,
    -0.07816702852873242,
    -0.06366926243343257,
    0.6727662752080067,
    8.71669321096788,
    CALL,
)


def test_reproducer_never_below_european():
    case = REPRODUCER
    euro = black_scholes(*case[:6], call=True)
    price = orvelta.american_price(*case, tol=1e-5)
    assert price >= euro
    ref, est, _ = reference(*case, n=800)
    assert est < 1e-5 and abs(price - ref) <= 1e-5 + est
    lattice, change = lattice_reference(*case)
    assert abs(price - lattice) <= 1e-4 + change


def test_overflowing_maturity_is_infinite_not_nan():
    # At tau = 1e6 the European value alone is e^{63,700}: beyond doubles.
    case = (*REPRODUCER[:5], 1e6, CALL)  # the reproducer's market
    assert orvelta.american_price(*case) == math.inf


@pytest.mark.parametrize("kind", [PUT, CALL])
def test_continuous_across_the_edges_of_the_regime(kind):
    # r (put form) crossing zero: band to single boundary; q crossing r: band
    # to never exercised. Calls see the mirror (rates swapped).
    def price(r, q):
        rr, qq = (q, r) if kind == CALL else (r, q)
        return orvelta.american_price(
            90.0 if kind == PUT else 110.0, 100.0, rr, qq, 0.25, 1.5, kind, tol=tol
        )

    eps, tol = 1e-10, 1e-6
    assert abs(price(-eps, -0.04) - price(eps, -0.04)) < 2 * tol
    assert abs(price(-0.02, -0.02 - eps) - price(-0.02, -0.02 + eps)) < 2 * tol
    # and monotone through them: the put (form) gains with its yield
    tol = 1e-5
    values = [price(-0.01, q) for q in np.linspace(-0.05, 0.0, 11)]
    assert all(b >= a - 2 * tol for a, b in zip(values, values[1:], strict=False))


@pytest.mark.parametrize(
    "case", [ATM_PUT, (70.0, 100.0, -0.02, -0.05, 0.35, 2.0, PUT), ITM_CALL, CLOSED_PUT]
)
def test_greeks_match_central_differences(case):
    s, k, r, q, sigma, tau, kind = case
    tol = 1e-5
    g = orvelta.american_greeks(*case, tol=tol)
    assert g["price"] == orvelta.american_price(*case, tol=tol)

    def price(**bump):
        a = dict(s=s, r=r, sigma=sigma, tau=tau)
        a.update(bump)
        return orvelta.american_price(a["s"], k, a["r"], q, a["sigma"], a["tau"], kind, tol=1e-5)

    # (Steps small against the price's curvature, which is large in r,
    # large against the prices' error.)
    hs, h = 1.0, 2e-3
    fd = {
        "delta": (price(s=s + hs) - price(s=s - hs)) / (2 * hs),
        "gamma": (price(s=s + hs) - 2 * price() + price(s=s - hs)) / hs**2,
        "theta": -(price(tau=tau + h) - price(tau=tau - h)) / (2 * h),
        "vega": (price(sigma=sigma + h) - price(sigma=sigma - h)) / (2 * h),
        "rho": (price(r=r + 3e-4) - price(r=r - 3e-4)) / 6e-4,
    }
    for key, value in fd.items():
        assert g[key] == pytest.approx(value, rel=2e-3, abs=2e-3), key


@pytest.mark.parametrize(
    "case",
    [
        # Ten years: the bumped solves from the accepted one failed to
        # converge to their stop (Greeks NaN), or a short one where the
        # grids' vega was 2.4e-5 off.
        (53.383487034870626, 100.0, -0.00609734451, -0.0253643731, 0.420163067, 9.96123039, PUT),
        (
            93.5330825849349,
            100.0,
            -0.0221581461674,
            -0.0631625615884,
            0.341414557164,
            0.0136891111182,
            PUT,
        ),
        # Bands that close within weeks: a bump in r moved the lower
        # boundary's limit above the start of its solve, and the chord steps
        # stalled at rounding (vega and rho NaN at tol 1e-7).
        (
            100.0,
            108.901139111,
            -0.0122541961626,
            -0.0144038244078,
            0.186391435261,
            1.08419450531,
            PUT,
        ),
        (
            100.0,
            51.1113503798,
            -0.0115010664236,
            -0.0140235871065,
            0.168302625368,
            9.13958343901,
            PUT,
        ),
    ],
)
def test_tight_greeks_match_central_differences_of_tight_prices(case):
    s, k, r, q, sigma, tau, kind = case
    g = orvelta.american_greeks(*case, tol=1e-7)

    def price(dr=0.0, dsig=0.0):
        return orvelta.american_price(s, k, r + dr, q, sigma + dsig, tau, kind, tol=1e-9)

    hs, hr = 1e-4, 1e-5
    assert g["vega"] == pytest.approx((price(dsig=hs) - price(dsig=-hs)) / (2 * hs), rel=1e-6)
    assert g["rho"] == pytest.approx((price(dr=hr) - price(dr=-hr)) / (2 * hr), rel=1e-6)


@pytest.mark.parametrize(
    "case", [ATM_PUT, (85.0, 100.0, -0.02, -0.07, 0.45, 3.0, PUT), ITM_CALL, *CLOSED]
)
def test_implied_vol_round_trip(case):
    s, k, r, q, sigma, tau, kind = case
    price = orvelta.american_price(*case, tol=1e-5)
    iv = orvelta.american_implied_vol(price, s, k, r, q, tau, kind, tol=1e-7)
    assert iv == pytest.approx(sigma, abs=2e-6)


@pytest.mark.slow
def test_batch_is_bit_for_bit_the_single_price_on_any_thread_count(run_python):
    code = """
    import hashlib
    import numpy as np, orvelta
    rng = np.random.default_rng(8)
    n = 24
    r = rng.uniform(-0.03, 0.0, n); q = r - rng.uniform(0.0, 0.05, n)
    kind = rng.integers(0, 2, n)
    rr, qq = np.where(kind > 0, q, r), np.where(kind > 0, r, q)
    s = rng.uniform(60, 160, n); v = rng.uniform(0.1, 0.6, n); t = rng.uniform(0.05, 5, n)
    batch = orvelta.american_price(s, 100.0, rr, qq, v, t, kind, tol=1e-4)
    single = np.array([orvelta.american_price(*a, tol=1e-4)
                       for a in zip(s, [100.0] * n, rr, qq, v, t, kind)])
    g = orvelta.american_greeks(s[:6], 100.0, rr[:6], qq[:6], v[:6], t[:6], kind[:6], tol=1e-4)
    assert np.array_equal(batch, single) and not np.isnan(batch).any()
    for a in (batch, *g.values()):
        print(hashlib.sha256(a.tobytes()).hexdigest())
    """
    outs = {threads: run_python(code, env={"OMP_NUM_THREADS": str(threads)}) for threads in (1, 2)}
    assert outs[1] == outs[2]


@pytest.mark.parametrize("tol", [1e-3, 1e-4, 1e-5])
def test_integral_equations_against_the_heat_reference(tol):
    # Short and medium maturities, where the band is still open at expiry
    # and the integral equations price (seed 5; 10 options): each within
    # tol of the reference, whose own convergence is checked (at 1e-6 the
    # reference's own estimate stays above tol on some of them).
    bound = 0.3 * tol
    rng = np.random.default_rng(5)
    for _ in range(10):
        r = rng.uniform(-0.03, -0.005)
        q = r - rng.uniform(0.01, 0.05)
        sigma = rng.uniform(0.1, 0.5)
        tau = rng.uniform(0.05, 1.5)
        s = 100.0 * math.exp(rng.uniform(math.log(0.7), math.log(1.4)))
        kind = int(rng.integers(0, 2))
        case = (
            (s, 100.0, q, r, sigma, tau, kind)
            if kind == CALL
            else (s, 100.0, r, q, sigma, tau, kind)
        )
        for n in (400, 800, 1600):
            ref, est, _ = reference(*case, n=n)
            if est <= bound:
                break
        assert est <= bound, case
        price = orvelta.american_price(*case, tol=tol)
        assert abs(price - ref) <= tol + est, case


@pytest.mark.parametrize("tol", [1e-7, 1e-8])
def test_tight_tolerances_give_a_price_or_nan(tol):
    # Below the finite differences' reach (about 1e-6 of the strike) only
    # the integral equations price; where their two settings disagree the
    # answer is NaN. This band is open at expiry: a price, agreeing with the
    # one at 1e-6.
    case = ATM_PUT
    coarse = orvelta.american_price(*case, tol=1e-6)
    price = orvelta.american_price(*case, tol=tol)
    assert abs(price - coarse) <= 1e-6 + tol


def test_implied_vol_reproducers():
    # A call with r < q < 0 once solved to 1.15726 (its price at that
    # volatility is 116.87); the answer is 0.91761.
    iv = orvelta.american_implied_vol(
        104.09397540849329,
        195.35793151204916,
        100.0,
        -0.08066982142822057,
        0.18317799987602987,
        5.954038205636632,
        CALL,
    )
    assert iv == pytest.approx(0.91761, abs=1e-5)
    # q < 0 < r: a call worth more than its spot; the bound on sigma once
    # took s for a call.
    iv = orvelta.american_implied_vol(
        7.2195923251183025,
        5.279077714809645,
        100.0,
        0.12834367461524532,
        -0.053465637559768145,
        19.675834214847786,
        CALL,
    )
    assert iv == pytest.approx(0.0910, abs=1e-4)


def test_exercised_inside_the_band():
    # At tau = 0.25 the band of this put spans about [36.7, 82.4].
    for s in (45.0, 60.0, 80.0):
        assert orvelta.american_price(s, 100.0, -0.01, -0.03, 0.2, 0.25, PUT, tol=1e-6) == 100.0 - s
        g = orvelta.american_greeks(s, 100.0, -0.01, -0.03, 0.2, 0.25, PUT, tol=1e-6)
        assert g["delta"] == -1.0 and g["gamma"] == 0.0


@pytest.mark.parametrize(
    "case",
    [
        (100.0, 100.0, -0.01, -0.03, 0.2, 1.0),
        (90.0, 100.0, -0.005, -0.06, 0.1, 0.5),
        (110.0, 100.0, -0.02, -0.05, 0.3, 0.25),
        # Bands that close before tau, solved up to their crossing u* (an
        # unknown of its own).
        (100.0, 100.0, -0.01, -0.03, 0.2, 10.0),
        (80.0, 100.0, -0.02, -0.05, 0.6, 3.0),
    ],
)
def test_integral_equations_converge_in_the_node_count(case):
    # The squared distances of the boundaries from their limits are what is
    # interpolated: the price converges fast in the nodes (each doubling
    # gains one to two orders), down to 1e-10 of the strike.
    band = orvelta._engines._american_band
    ref = band(*case, 48, 64, 64)
    errors = [abs(band(*case, n, 64, 64) - ref) for n in (8, 16, 32)]
    assert errors[0] < 1e-4 and errors[1] < 1e-6 and errors[2] < 1e-8
    assert errors[2] < errors[1] / 10 and errors[1] < errors[0] / 10
    # (The spot of the second case is inside the band at expiry: the
    # premium integral gives the exercise value back.)
    if case[0] == 90.0:
        assert ref == pytest.approx(10.0, abs=1e-9)


def test_integral_equations_hook_rejects_other_regimes():
    with pytest.raises(ValueError, match="q < r < 0"):
        orvelta._engines._american_band(100.0, 100.0, 0.01, -0.03, 0.2, 1.0, 8, 16, 24)


@pytest.mark.slow
def test_tight_tolerances_against_the_heat_reference():
    # Bands open at expiry: a price at every tight tolerance (no NaN). The
    # heat reference converges slowly here (its estimate 4.8e-6, 1.0e-6,
    # 3.5e-7 at 400, 800, 1600 intervals for the put) and its distance to the
    # price shrinks with it (1.2e-6, 2.7e-7, 1.5e-7): it can judge about
    # 3e-7 of the strike, the node-count test above the rest.
    for case in [
        ATM_PUT,
        (120.0, 100.0, -0.03, -0.01, 0.3, 0.5, CALL),
    ]:
        prices = [orvelta.american_price(*case, tol=tol) for tol in (1e-6, 1e-7, 1e-8)]
        assert not np.isnan(prices).any(), case
        gaps = []
        for n in (400, 1600):
            ref, est, _ = reference(*case, n=n)
            gaps.append(abs(prices[2] - ref))
        assert est < 4e-7 and gaps[1] < gaps[0] / 3
        for tol, price in zip((1e-6, 1e-7, 1e-8), prices, strict=True):
            assert abs(price - ref) <= tol + est, (case, tol)


@pytest.mark.parametrize("case", CLOSED)
def test_closed_band_prices_at_every_tolerance(case):
    # Once the finest tolerances gave NaN here (finite differences reach
    # about 1e-6 of the strike): each tolerance now prices, and within it of
    # the finest.
    tols = (1e-3, 1e-5, 1e-7, 1e-8)
    prices = [orvelta.american_price(*case, tol=tol) for tol in tols]
    assert not np.isnan(prices).any()
    for tol, price in zip(tols, prices, strict=True):
        assert abs(price - prices[-1]) <= tol + 1e-8, tol


def test_continuous_where_the_band_closes():
    # Just short of u* the band is open at expiry and nearly shut, just beyond
    # it closed: the price moves by theta over the gap, not by a jump.
    ustar, tol = 7.40197, 1e-7
    s, k, r, q, sigma, _, kind = CLOSED_PUT
    below = orvelta.american_price(s, k, r, q, sigma, ustar - 1e-4, kind, tol=tol)
    above = orvelta.american_price(s, k, r, q, sigma, ustar + 1e-4, kind, tol=tol)
    theta = orvelta.american_greeks(s, k, r, q, sigma, ustar, kind, tol=1e-6)["theta"]
    assert abs((above - below) + theta * 2e-4) < 2 * tol + 1e-8


@pytest.mark.parametrize("case", CLOSED)
def test_closed_bands_against_the_heat_reference(case):
    # The finite differences of the test tree (another method and code
    # path), refined until their own error estimate is small.
    tol = 1e-5
    for n in (400, 800, 1600):
        ref, est, _ = reference(*case, n=n)
        if est <= 0.3 * tol:
            break
    assert est <= 0.3 * tol, case
    assert abs(orvelta.american_price(*case, tol=tol) - ref) <= tol + est


def test_negligible_band_is_the_european_price():
    # Rates of -1e-12 and -2e-12: the premium earned in the band is at most
    # k (r - q) tau = 5e-11, below any tolerance; the European price is
    # returned (finite differences once spent 12 s here to give NaN).
    case = (50.0, 100.0, -1e-12, -2e-12, 5.0, 0.5)
    euro = black_scholes(*case, call=False)
    for tol in (1e-3, 1e-8):
        assert orvelta.american_price(*case, PUT, tol=tol) == pytest.approx(euro, abs=1e-9)


@pytest.mark.parametrize(
    "case, tol",
    [
        # The integral equations price these, but a bumped solve of their
        # Greeks fails: the price was once the grids' (or NaN with them).
        ((181.28362520366886, 100, -0.03247493944113909, -0.04185485276908434,
          0.605171593943177, 3.58246020968681, PUT), 1e-7),
        ((110.7007836683756, 100, -0.03696681824917831, -0.041894000729688075,
          0.09163210970177668, 6.534354832870045, PUT), 1e-8),
        ((81.21276885249287, 100, -0.002669903865059678, -0.005177147395473106,
          2.2142254476799095, 0.028241710253694013, PUT), 1e-6),
        # A negligible band: priced as European by both.
        ((50.0, 100.0, -1e-12, -2e-12, 5.0, 0.5, PUT), 1e-8),
    ],
)  # fmt: skip
def test_greeks_price_is_the_price(case, tol):
    g = orvelta.american_greeks(*case, tol=tol)
    assert g["price"] == orvelta.american_price(*case, tol=tol)
    assert math.isfinite(g["delta"]) and math.isfinite(g["gamma"]) and math.isfinite(g["theta"])


def test_every_instruction_set_gives_the_same_bits():
    # Open and closing bands, puts and calls, prices and Greeks: the band's
    # Jacobian sums run in vector lanes of the active build.
    from orvelta import _engines as E

    cases = [ATM_PUT, ITM_CALL, *CLOSED[:3]]
    args = [np.array(c) for c in zip(*cases)]
    args[-1] = args[-1].astype(np.int32)
    paths = []
    try:
        for isa in E._isas():
            E._isa(isa)
            g = orvelta.american_greeks(*args, tol=1e-6)
            paths.append(b"".join(g[n].tobytes() for n in sorted(g)))
    finally:
        E._isa("auto")
    assert len(set(paths)) == 1
