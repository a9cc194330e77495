/*
 * page.pml - one page's life, from the miss that makes it to its release.
 *
 * Threads: the fetch thread (a worker that may be reused for another page once it
 * has let go of this one), the client that made the page, and a second client of
 * the same URL that either finds it with a lookup or, while it is pending, joins
 * it and waits for its verdict (joinFetch), and an evictor: another thread that,
 * linking or charging another page or meeting an allocation failure, evicts this
 * one (see evict_page). Locks: the cache lock and the page's response mutex with
 * its condition variable. Names follow proxy/cache.h and proxy/server.h.
 *
 * The page is pending from the start: the first client's joinFetch found nothing
 * else for its URL. It stops being pending (settlePage) when a status code other
 * than 200 is read, when the final header block of a 200 ends and the keep rules
 * judge it (kept: linked, and the waiters told a hit, or, when the cache has no
 * room for it, not linked and the waiters told to share it; not kept: they are told
 * to go again), or when its fetch ends before either; or when its last client
 * leaves. A waiter told a hit or to share relays the page from its first byte,
 * unless the page does not serve it after all (pageServes); then, on any other
 * verdict, or when it hangs up while it waits, it leaves the page and is dispatched
 * again, which ends its part here. The client that made the page relays it from its
 * first byte whatever the verdict.
 *
 * The window: a page that is not kept while it arrives (settled and not linked, or
 * evicted while it is read) is windowed, and its fetch, before each receive, waits
 * (paused) while it holds a window, here one stretch, ahead of its slowest reader.
 * Every client attached to a page that is not complete is a reader, registered in
 * the hold that attaches it (the first client before the fetch starts) and taken out
 * in the hold that detaches it; a reader notes its position (what it has been sent)
 * at the top of each relay pass. A paused fetch is woken by a reader that notes its
 * position, by one that leaves, and by a stop; the memory behind the slowest reader
 * goes back to the system.
 *
 * The origin is free in every step: the send may succeed, fail or stall until the
 * socket is shut down; each receive may bring a stretch, the close, a reset, or
 * nothing for ever. A stretch may be one that cannot be stored, may show the
 * status code (200 or another), may end a 200's final header block (in the code's
 * stretch or a later one), and, once the page is settled, may complete a declared
 * length. Each client may hang up while it waits, in the relay or for the verdict
 * (the brief wait and the hang-up check), and, in the relay of a windowed page, may
 * be dropped with bytes still to send (gone, or it took nothing for the time-out).
 *
 * Eviction: a listed page may be evicted once (it is dropped, and never listed
 * again), while clients read it and its fetch still runs, or with no client
 * attached, while a complete response's fetch may still drain. The evictor makes
 * an eviction with no client at any moment, and then stops the fetch and releases
 * the page itself: other threads evict only pages that no client reads. While
 * clients read it, the page is taken out by its own fetch thread, when a stretch
 * grows it past the room left (recharge_evicts: evicted and windowed), or by another
 * thread as an older copy of its URL (unlinkOlderCopies: unlinked, dropped and
 * windowed), which is made just before one of the clients' holds of the cache lock
 * (evicted_before): no other step of the model reads whether it is listed but the
 * fetch thread's recharge, which may always choose not to evict, so an unlinking
 * made earlier would change no step before that hold. So bounded, the search loses
 * no outcome and stays small.
 *
 * Checked (assertions and end states; see run-model for the variants):
 *  - a page is released exactly once, with no client attached, not linked, and
 *    no fetch thread on it, and no thread touches it afterwards (every touch of
 *    a page's field or mutex asserts that it is not released): an evicted page
 *    too, by its last client or, with none, by the evictor, and only once its
 *    fetch thread has let go of it;
 *  - a stop request never reaches a thread that has moved on to another page;
 *  - no thread waits for ever: a waiter blocked for good counts as a valid end
 *    only when what it waits for can no longer come (the origin holds on and no
 *    byte or final state is unseen, or, for the verdict, the origin holds on
 *    before the page is settled); anything else is an invalid end state, so a
 *    lost wake-up or a deadlock is reported;
 *  - a page that no lookup can reach is released once its clients are done;
 *  - a page is linked only while lookups can find it (never dropped and linked,
 *    except a failed one, which lookups pass over, on its way to removePage);
 *  - a pending page is neither linked nor dropped and its verdict is still to
 *    come; a page is linked only once the keep rules judged it kept, and a waiter
 *    is told a hit only for such a page;
 *  - a pending page is never evicted: every eviction asserts that the page is not
 *    pending, and a client's hold while the page is pending finds nothing to evict;
 *  - a page that its fetch thread evicts for its own charge has a client (it is
 *    never that thread's to release);
 *  - a paused fetch is woken whenever it may go on, so a windowed page still
 *    settles and is released, whether its slowest reader reads on, hangs up, is
 *    dropped, or is the last client (a paused fetch is never a valid end); a page is
 *    released with no reader registered; no client sends a byte that was given back
 *    (every send asserts it starts at or past what went back).
 *
 * Variants, each one line, each must be reported as a violation:
 *  NO_RETIRE         a worker that got a stop request too late is reused anyway;
 *  LINK_IGNORES_DROPPED    settlePage links a page its last client has dropped;
 *  NO_FINAL_BROADCAST      the fetch thread stores its final state without the
 *                          broadcast;
 *  DROP_LATER        the last client drops the page in a second hold of the cache
 *                    lock, after the one in which it detached;
 *  SETTLE_WAKES_READERS_ONLY  settlePage broadcasts only when a relaying reader
 *                    waits, not when only waiters for the verdict do;
 *  JOIN_LATER        a waiter sees the page pending in one hold of the cache lock
 *                    and attaches in a second one;
 *  AGAIN_STAYS       a waiter told to go again goes on without leaving the page;
 *  SHARE_BEFORE_VERDICT  the status step of a 200 links the page and tells the
 *                    waiters a hit before the keep rules have judged it;
 *  EVICT_FREES_WITH_READERS  the evictor takes the page to release whether or not
 *                    clients read it;
 *  EVICT_TAKES_DROPPED   the evictor takes to release a page whose last client has
 *                    already dropped it (a failed page, still linked);
 *  LEAVE_NO_WAKE_PAUSED  a reader that leaves does not wake a paused fetch;
 *  NOTE_NO_WAKE_PAUSED   a reader that notes its position does not wake a paused
 *                    fetch;
 *  JOIN_UNREGISTERED     a waiter attaches without being registered as a reader;
 *  SERVE_WHILE_REVALIDATING  a lookup serves the stale copy that the page's fetch
 *                    revalidates while the page is pending, instead of passing it
 *                    over and joining the page.
 * And one that holds: STOP_NO_WAKE_PAUSED, stop_fetch not waking a paused fetch. A
 * stop comes only for a page with no client, so with no reader, and the last
 * reader's leaving has woken a paused fetch already; the stop's wake-up is never
 * the only one.
 */

#define NCLIENTS 2
#define EVICTOR NCLIENTS      /* the evictor's place in waiting */
#define FETCH (NCLIENTS + 1)  /* the fetch thread's, while it is paused */
#define MAXSTRETCHES 2
#define WINDOW 1              /* stretches a windowed page may hold ahead of its slowest reader */

/* states (cache.h) */
#define STATE_NONE 0
#define STATE_ACTIVE 1
#define STATE_DONE 2
#define STATE_SENT 3
#define STATE_FAILED 4

/* what the fetch thread has learnt of the response (Arrival): no status code yet,
   a 200 whose final header block is still to end, or settled (the code was not
   200, or the 200 was judged, or the response ended before its verdict) */
#define ARRIVAL_NONE 0
#define ARRIVAL_200 1
#define ARRIVAL_SETTLED 2

/* verdicts (cache.h); the fixed reply for all is left out */
#define VERDICT_WAIT 0
#define VERDICT_HIT 1
#define VERDICT_AGAIN 3
#define VERDICT_SHARE 4

/* the locks: 0 when free, else the holder's _pid + 1 */
byte cache_mx;
byte response_mx;

/* the page */
byte count_clients = 1;       /* the client that made it */
byte state_request = STATE_ACTIVE;
byte state_response = STATE_NONE;
byte used;                    /* stretches stored */
bool listed;
bool dropped;
bool pending = true;          /* made so by the first client's joinFetch */
byte verdict = VERDICT_WAIT;
bool fetch_running = true;    /* set before the fetch thread is created */
bool stop_requested;
bool sending = true;          /* sending_sock is set while the request goes out */
bool shut;                    /* a stop shut the origin socket down */
byte waiters;                 /* threads waiting on the condition variable */
bool released;
bool kept;                    /* the keep rules judged it a 200 to keep (bookkeeping) */
bool windowed;                /* not kept while it arrives: held a window ahead of its readers */
bool fetch_paused;            /* the fetch waits for its slowest reader */
/* the page's readers (PageReader): reader[i] is client i's registration, pos[i] its
   position, in stretches (0 while it is not registered) */
bool reader[NCLIENTS];
byte pos[NCLIENTS];
byte given_back;              /* stretches before this one went back to the system */

/* the fetch thread's pending cancellation request */
bool cancel_pending;
bool stalled;                 /* the origin holds on for good: nothing more will come */

/* the condition variable: waiting[i] is cleared by a broadcast (the clients, then
   the evictor, then the fetch thread) */
bool waiting[NCLIENTS + 2];

/* A revalidation: the page's fetch asks the origin about an older, stale copy of
   its URL, listed, complete and held by the fetch until it ends (its own life is
   that of any listed page, and is not modelled). A 304 makes the page that copy
   refreshed, a 200 that arrives as any other: to the page's protocol both are the
   200 it models. The stale copy serves nobody, before the page settles or after;
   those that come meanwhile join the pending page and wait for its verdict. */
bool stale_copy = true;
bool served_stale;            /* a client was served the stale copy */

byte clients_done;
bool evictor_holds;          /* the evictor has the page to release */
byte stuck_clients;           /* clients that wait, rightly, for ever */
byte verdict_waiters;         /* of waiters, those that wait for the verdict (bookkeeping) */

inline touch() { assert(!released) }

/* Each lock step is one transition, its touch of the page included, and so is a
   short hold that cannot block (atomic): what a thread does under a lock is seen
   by the others only once they hold it. */
inline lock(m) { atomic { m == 0 -> m = _pid + 1 } }
inline unlock(m) { d_step { assert(m == _pid + 1); m = 0 } }
inline lock_page() { atomic { response_mx == 0 -> touch(); response_mx = _pid + 1 } }
inline unlock_page() { d_step { touch(); assert(response_mx == _pid + 1); response_mx = 0 } }
/* the cache lock, taken to work on the page */
inline lock_cache_page() { atomic { cache_mx == 0 -> touch(); cache_mx = _pid + 1 } }

/* pthread_cond_wait on the response's condition variable, counted in waiters (and
   in verdict_waiters by a waiter for the verdict): the mutex is let go of and the
   wait begins in one step; wait_end takes the mutex again once the wait is over */
inline wait_begin(for_verdict) {
  d_step {
    assert(response_mx == _pid + 1);
    waiters++;
    if :: for_verdict -> verdict_waiters++ :: else -> skip fi;
    waiting[me] = true;
    response_mx = 0
  }
}
inline wait_end(for_verdict) {
  atomic {
    response_mx == 0 -> touch(); response_mx = _pid + 1;
    waiters--;
    if :: for_verdict -> verdict_waiters-- :: else -> skip fi
  }
}

inline broadcast() {
  assert(response_mx == _pid + 1);
  waiting[0] = false; waiting[1] = false; waiting[EVICTOR] = false; waiting[FETCH] = false
}

/* a broadcast made after the response mutex was released, by a thread that saw,
   under it, that someone waited; the page outlives it (its filler still runs) */
inline broadcast_free() {
  touch();
  waiting[0] = false; waiting[1] = false; waiting[EVICTOR] = false; waiting[FETCH] = false
}

/* evict_page, in the evicting thread's hold of the cache lock: the eviction queue
   holds the listed pages only, so a page is evicted only while it is listed; it is
   unlinked and dropped, and it is the evictor's to release (evictor_holds) only if
   no client reads it and no last client has dropped it already (a failed page,
   still linked). A page once evicted is never listed again: one eviction is all
   there is. The unlinking of an older copy does the same (drop_unlinked); the
   windowing of a page taken out while it is read is its caller's (recharge_evicts,
   evicted_before). */
inline evict_page() {
  touch();
  assert(!pending);
  listed = false;
#if defined(EVICT_FREES_WITH_READERS)
  evictor_holds = !dropped;
#elif defined(EVICT_TAKES_DROPPED)
  evictor_holds = count_clients == 0;
#else
  evictor_holds = count_clients == 0 && !dropped;
#endif
  dropped = true
}

/* ---------------------------------------------------------------- the fetch */

/* complete_response: the response is whole; its readers are told at once */
inline complete_response() {
  atomic {
    lock_page();
    state_response = STATE_DONE;
#ifndef NO_FINAL_BROADCAST
    broadcast();
#endif
    unlock_page()
  }
}

/* settlePage's hold, with the cache lock held: the page stops being pending, a
   page that may be kept (link) is linked unless its last client has dropped it or
   the cache has no room for it (too large, or nothing left to evict but pages being
   read: shared), and under the response mutex the waiters are told how to go on, and
   a page not linked is windowed. In a stretch
   (in_stretch) the same stretch may complete a declared length, chosen here: then
   the end follows at once and wakes them, so this step wakes nobody (elsewhere
   completes is false: no stretch completed the response). */
inline settle_hold(link, in_stretch) {
  pending = false;
#ifdef LINK_IGNORES_DROPPED
  if :: link -> if :: listed = true :: shared = true fi :: else -> skip fi;
#else
  if :: link && !dropped -> if :: listed = true :: shared = true fi :: else -> skip fi;
#endif
  lock_page();
  if
  :: listed -> verdict = VERDICT_HIT
  :: else -> windowed = true; if :: shared -> verdict = VERDICT_SHARE :: else -> verdict = VERDICT_AGAIN fi
  fi;
  if :: in_stretch -> if :: completes = true :: skip fi :: else -> skip fi;
#ifdef SETTLE_WAKES_READERS_ONLY
  settle_waited = !completes && waiters > verdict_waiters;
#else
  settle_waited = !completes && waiters > 0;
#endif
  unlock_page();
  unlock(cache_mx);
  arrival = ARRIVAL_SETTLED;
  woken = true
}

/* settlePage: the hold, then the broadcast with both locks free */
inline settle_page(link, in_stretch) {
  atomic { lock_cache_page(); settle_hold(link, in_stretch) };
  if :: settle_waited -> broadcast_free() :: else -> skip fi
}

/* note_code: the status code, stored under the response mutex (a short hold that
   only the fetch thread's own steps depend on: left out); a code other than 200 is
   settled at once, with no response mutex held, and a 200 waits for the end of its
   final header block */
inline note_code(in_stretch) {
  if
#ifndef SHARE_BEFORE_VERDICT
  :: arrival = ARRIVAL_200
#else
  :: settle_page(true, in_stretch)
#endif
  :: settle_page(false, in_stretch)
  fi
}

/* settle_judged: at the end of its final header block the keep rules judge a 200,
   kept or not, and it is settled accordingly. The judgement is the fetch thread's
   own, made before settlePage and seen by nobody before its hold: the model makes
   it in the hold. */
inline settle_judged() {
  atomic {
    lock_cache_page();
    if :: kept = true :: skip fi;
    settle_hold(kept, true)
  };
  if :: settle_waited -> broadcast_free() :: else -> skip fi
}

/* a registered reader lags a window or more behind what is stored */
#define lags(i) (reader[i] && used - pos[i] >= WINDOW)

/* keep_within_window, before each receive of a response that is not complete, under
   the response mutex: a windowed page waits, paused, while it holds a window ahead
   of its slowest reader and no stop was requested, in an untimed wait (cancellation
   is disabled there), and gives the memory behind that reader back to the system
   (here all of it at once, which only makes the check on the readers stricter) */
inline keep_within_window() {
  atomic {
    lock_page();
    do
    :: windowed && (lags(0) || lags(1)) && !stop_requested ->
       /* the wait: the mutex is let go of as it begins, taken again as it ends */
       fetch_paused = true; waiting[FETCH] = true; response_mx = 0;
       !waiting[FETCH];
       response_mx == 0 -> touch(); response_mx = _pid + 1; fetch_paused = false
    :: else -> break
    od;
    if
    :: windowed ->
       slowest = used;
       if :: reader[0] && pos[0] < slowest -> slowest = pos[0] :: else -> skip fi;
       if :: reader[1] && pos[1] < slowest -> slowest = pos[1] :: else -> skip fi;
       if :: slowest > given_back -> given_back = slowest :: else -> skip fi;
       slowest = 0
    :: else -> skip
    fi;
    unlock_page()
  }
}

/* recharge_page, after a stretch of a kept page that it does not complete: a page
   that grows past the room left, or past the bound, is no longer kept: evicted in
   the fetch thread's hold of the cache lock while its clients read it (a listed page
   that still arrives always has one, so it is never this thread's to release), and
   windowed */
inline recharge_evicts() {
  atomic {
    lock_cache_page();
    if
    :: listed ->
       assert(count_clients > 0);
       evict_page();
       lock_page(); windowed = true; unlock_page()
    :: else -> skip
    fi;
    unlock(cache_mx)
  }
}

#define END_SEND_FAILED 2
#define END_CLOSED 3
#define END_FAILED 4
#define END_COMPLETE 5

proctype fetch() {
  byte ending;
  bool drained;        /* a stretch was read past the response's end and dropped; a
                          second would only repeat the first, which changes nothing else */
  bool complete;       /* the declared length is stored */
  bool waited;         /* a reader waited when the last stretch was stored */
  byte arrival;        /* ARRIVAL_* */
  bool woken;          /* the stretch settled the page, which woke whoever waited */
  bool settle_waited;  /* the settling hold saw someone wait */
  bool completes;      /* the stretch completes the declared length */
  bool shared;         /* a 200 to keep that the cache had no room for */
  byte slowest;        /* the slowest reader's position (within one hold) */
  bool retiring;

  /* the send: cancellation is disabled; a stop shuts the socket down instead */
  if
  :: !shut                            /* handed over */
  :: ending = 1                       /* refused, or shut down by a stop */
  :: atomic { !shut -> stalled = true };
end_send:
     shut -> stalled = false; ending = 1   /* the origin never reads it */
  fi;
  atomic { lock_page(); sending = false; unlock_page() };
  if
  :: ending == 1 -> ending = END_SEND_FAILED; goto finish
  :: else -> skip
  fi;
  state_request = STATE_SENT;
  state_response = STATE_ACTIVE;

  /* receive passes */
  do
  :: true ->
     /* the explicit check that opens each pass: one of the two cancellation points */
     if :: cancel_pending -> goto cancelled :: else -> skip fi;
     if :: !complete -> keep_within_window() :: else -> skip fi;
     if
     :: !complete && used < MAXSTRETCHES ->   /* a stretch */
        if
        :: goto storage_failed                /* it cannot be stored */
        :: atomic {
             lock_page(); used++; waited = waiters > 0; unlock_page();
             woken = false
           };
           if
           :: arrival == ARRIVAL_NONE -> if :: note_code(true) :: skip fi
           :: else -> skip
           fi;
           /* the end of a 200's final header block: in the code's stretch or later */
           if
           :: arrival == ARRIVAL_200 -> if :: settle_judged() :: skip fi
           :: else -> skip
           fi;
           /* a declared length is complete only once the page is settled: in this
              stretch, as its settling step chose, or in a later one */
           if
           :: arrival == ARRIVAL_SETTLED && !woken -> if :: completes = true :: skip fi
           :: else -> skip
           fi;
           if
           :: completes -> complete_response(); complete = true
           :: else ->                         /* no declared length, or not reached */
              if :: listed -> if :: recharge_evicts() :: skip fi :: else -> skip fi
           fi;
           /* else the readers are woken for the bytes, with the mutex free */
           if :: !complete && waited && !woken -> broadcast_free() :: else -> skip fi
        fi
     :: complete && !drained -> drained = true   /* past the end: dropped */
     :: goto closed                                      /* the origin closes */
     :: goto reset                                       /* a reset */
     :: true ->
        /* the socket is empty: the thread blocks in the receive, the other
           cancellation point; here the origin sends nothing more for ever */
        stalled = true;
end_recv:
        cancel_pending -> stalled = false; goto cancelled
     fi
  od;

closed:
  if
  :: complete -> ending = END_COMPLETE
  :: else ->
     /* a code that only the end of the text completes is read now (a 200's header
        block has not ended: it is settled below) */
     if
     :: arrival == ARRIVAL_NONE && used > 0 -> if :: note_code(false) :: skip fi
     :: else -> skip
     fi;
     ending = END_CLOSED                 /* the origin's close ends it */
  fi;
  goto finish;
reset:
  if :: complete -> ending = END_COMPLETE :: else -> ending = END_FAILED fi;
  goto finish;
storage_failed:
  ending = END_FAILED;

finish:
  /* ended or failed before its verdict: the waiters try for themselves */
  if :: arrival != ARRIVAL_SETTLED -> settle_page(false, false) :: else -> skip fi;
  if :: ending == END_CLOSED -> complete_response() :: else -> skip fi;
  /* finish_page: the thread's last touch of the page */
  lock_page();
  if
  :: ending == END_SEND_FAILED -> state_response = STATE_DONE; state_request = STATE_SENT
  :: ending == END_FAILED -> state_response = STATE_FAILED
  :: else -> skip
  fi;
  fetch_running = false;
#ifndef NO_RETIRE
  if :: stop_requested -> retiring = true :: else -> skip fi;
#endif
#ifndef NO_FINAL_BROADCAST
  broadcast();
#endif
  unlock_page();
  /* the worker may now run a fetch of another page, whose first pass's check
     would act on a stop request still pending */
  if
  :: !retiring -> assert(!cancel_pending)
  :: else -> skip
  fi;
  goto gone;

cancelled:
  /* cancel_handler: the Server is released, then the page is let go of; a
     cancelled thread ends. Only a dropped page, no longer pending, is stopped. */
  cancel_pending = false;
  lock_page();
  fetch_running = false;
  broadcast();
  unlock_page();
gone:
  skip
}

/* --------------------------------------------------------------- the clients */

/* stop_fetch: with no lock held, by the thread about to release the page */
inline stop_fetch() {
  lock_page();
  if
  :: fetch_running ->
     stop_requested = true;
     cancel_pending = true;
#ifndef STOP_NO_WAKE_PAUSED
     if :: fetch_paused -> broadcast() :: else -> skip fi;
#endif
     if :: sending -> shut = true :: else -> skip fi;
     do
     :: fetch_running ->
        wait_begin(false);
        !waiting[me];
        wait_end(false)
     :: else -> break
     od
  :: else -> skip
  fi;
  unlock_page()
}

/* removePage, for a page its last client has dropped or that is to go */
inline remove_page() {
  lock_cache_page();
  assert(count_clients == 0 && !fetch_running && !pending && !reader[0] && !reader[1]);
  if :: listed -> listed = false :: else -> skip fi;
  released = true;
  unlock(cache_mx)
}

/* the relay: until the response is final, the client hangs up, or (rightly)
   never, when the origin holds on with nothing unseen */
inline relay() {
  do
  :: true ->
     /* note_position: a registered reader tells the fetch how far it has got, and
        wakes it if it is paused */
     atomic {
       lock_page();
       if
       :: reader[me] ->
          pos[me] = from;
#ifndef NOTE_NO_WAKE_PAUSED
          if :: fetch_paused -> broadcast() :: else -> skip fi
#else
          skip
#endif
       :: else -> skip
       fi
     };
     do
     :: from == used && state_response != STATE_DONE && state_response != STATE_FAILED ->
        wait_begin(false);
        if
        :: !waiting[me]
        :: may_hang_up -> waiting[me] = false; hung_up = true   /* the brief wait's end */
        :: atomic { stalled && from == used && state_response != STATE_DONE &&
                    state_response != STATE_FAILED && !may_hang_up -> stuck_clients++ };
end_wait:  false
        fi;
        wait_end(false);
        if :: hung_up && from == used -> unlock_page(); goto left :: else -> skip fi
     :: else -> break
     od;
     /* what it sends was never given back: it reads at or past its own position */
     if
     :: state_response == STATE_DONE ->
        assert(from == used || from >= given_back); from = used; pos[me] = 0; unlock_page(); goto left
     :: state_response == STATE_FAILED -> pos[me] = 0; unlock_page(); goto left
     :: else ->
        if
        :: atomic { assert(from >= given_back); from = used; unlock_page() }
        :: may_hang_up && windowed -> unlock_page(); goto left   /* gone, or took nothing for the time-out */
        fi
     fi
  od;
left:
  skip
}

/* wait_for_verdict: while the page is pending, until the verdict comes or the
   client hangs up (then told is VERDICT_WAIT), or (rightly) never, when the origin
   holds on before the page is settled */
inline wait_for_verdict() {
  lock_page();
  do
  :: verdict == VERDICT_WAIT ->
     wait_begin(true);
     if
     :: !waiting[me]
     :: may_hang_up -> waiting[me] = false; hung_up = true   /* the brief wait's end */
     :: atomic { stalled && verdict == VERDICT_WAIT && !may_hang_up -> stuck_clients++ };
end_verdict:
        false
     fi;
     wait_end(true);
     if :: verdict == VERDICT_WAIT && hung_up -> break :: else -> skip fi
  :: else -> break
  od;
  atomic {
    told = verdict;
    assert(told != VERDICT_HIT || kept);
    assert(told != VERDICT_SHARE || kept && windowed);
    /* pageServes, after the verdict: a page to keep may still not serve this
       request, which then goes on as if told to go again */
    if
    :: told == VERDICT_HIT || told == VERDICT_SHARE -> if :: skip :: told = VERDICT_AGAIN fi
    :: else -> skip
    fi;
    unlock_page()
  }
}

/* At the start of a client's hold of the cache lock: another thread's hold, just
   before it, may have taken the page out: as an older copy of its URL, which
   unlinks and drops it as an eviction does and windows it while clients read it
   (that hold takes the response mutex too), or, with no
   client attached, as an eviction. Another thread takes the page out while clients
   read it here and nowhere else: no other step reads whether it is listed but the
   fetch thread's recharge, which may always choose not to evict (it reads dropped
   too, as it settles the page, before it can be listed), so an unlinking made
   earlier would change nothing before this hold. A client's hold while the page is
   pending tries too, and finds nothing: the page is not listed. */
inline evicted_before() {
  if
  :: listed ->
     if
     :: evict_page(); if :: count_clients > 0 -> windowed = true :: else -> skip fi
     :: skip
     fi
  :: else -> skip
  fi
}

/* link_reader, in the hold of the cache lock that attaches a client: a client of a
   page that may still arrive is one of its readers, from its first byte */
inline link_reader() {
  atomic {
    response_mx == 0 -> touch();
    if :: state_response != STATE_DONE -> reader[me] = true :: else -> skip fi
  }
}

/* unlink_reader, in detach_client's hold: the reader leaves the readers and wakes a
   paused fetch, which may have waited for it */
inline unlink_reader() {
  if
  :: reader[me] ->
     lock_page();
     reader[me] = false; pos[me] = 0;
#ifndef LEAVE_NO_WAKE_PAUSED
     if :: fetch_paused -> broadcast() :: else -> skip fi;
#endif
     unlock_page()
  :: else -> skip
  fi
}

/* leave_page: detach_client, then stop the fetch and release if told to */
inline leave_page() {
  atomic { lock_cache_page(); evicted_before(); unlink_reader(); count_clients--; release = false };
  if
  :: count_clients == 0 ->
     keep = listed && state_response == STATE_DONE;
     if
     :: keep ->
        /* the text reads 200: so it does for every page the keep rules kept */
        atomic { lock_page(); keep = kept; unlock_page() }
     :: else -> skip
     fi;
     if
     :: !keep ->
#ifdef DROP_LATER
        unlock(cache_mx);
        lock_cache_page();
#endif
        dropped = true;
        pending = false;
        if :: listed && state_response != STATE_FAILED -> listed = false :: else -> skip fi;
        release = true
     :: else -> skip
     fi
  :: else -> skip
  fi;
  unlock(cache_mx);
  if
  :: release -> stop_fetch(); remove_page()
  :: else -> skip
  fi
}

proctype client(byte me; bool attached) {
  byte from, told = VERDICT_HIT;
  bool may_hang_up, hung_up, keep, release;
  if :: may_hang_up = true :: may_hang_up = false fi;
  if
  :: attached -> skip
  :: else ->
     atomic { lock(cache_mx); evicted_before() };
     if
     :: true ->   /* getItemByRequest: the newest listed copy that has not failed */
        if
        :: listed && state_response != STATE_FAILED ->
           atomic { touch(); assert(!dropped); count_clients++; attached = true; link_reader() }
        :: else -> skip
        fi
     :: true ->   /* getItemByRequest meets the stale copy (see stale_copy) */
#ifdef SERVE_WHILE_REVALIDATING
        if :: stale_copy && pending -> served_stale = true :: else -> skip fi
#else
        skip       /* passed over: it is not fresh */
#endif
     :: true ->   /* joinFetch: the URL's pending page, for a request that would fetch */
        if
        :: pending ->
#ifdef JOIN_LATER
           unlock(cache_mx);
           lock(cache_mx);
#endif
           atomic {
             touch(); count_clients++; attached = true; told = VERDICT_WAIT;
#ifndef JOIN_UNREGISTERED
             link_reader()
#else
             skip
#endif
           }
        :: else -> skip
        fi
     fi;
     unlock(cache_mx)
  fi;
  if
  :: attached && told == VERDICT_WAIT -> wait_for_verdict()
  :: else -> skip
  fi;
  if
  :: attached && (told == VERDICT_HIT || told == VERDICT_SHARE) -> relay(); leave_page()
  :: attached && told != VERDICT_HIT && told != VERDICT_SHARE ->
     /* dispatched again (or gone): done with this page */
#ifndef AGAIN_STAYS
     leave_page()
#else
     if :: told == VERDICT_WAIT -> leave_page() :: else -> skip fi
#endif
  :: else -> skip
  fi;
  clients_done++
}

/* -------------------------------------------------------------- the evictor */

/* A thread that, in one hold of the cache lock, links or charges another page or
   meets an allocation failure, and evicts this page, found in the eviction queue
   (evict_page), while no client is attached to it: at any moment while the page
   is listed with none. If the page is its to release, it then stops the page's
   fetch (one that may still drain after a complete response) with the lock free,
   and releases it; so it does for a page that an eviction just before a client's
   hold gave it (evicted_before). Waiting for ever for a page to evict is a valid
   end: most runs have no eviction. It has no try that finds the page unlisted:
   that would change nothing, and, a step from a state to itself, would give every
   state a successor and so hide every invalid end state from the search. */
active proctype evictor() {
  byte me = EVICTOR;
end_evict:
  if
  :: atomic { cache_mx == 0 && listed && count_clients == 0 -> evict_page() }
  :: evictor_holds
  fi;
  if
  :: evictor_holds -> stop_fetch(); atomic { remove_page(); evictor_holds = false }
  :: else -> skip
  fi
}

init {
  atomic {
    reader[0] = true;      /* the first client's, registered before its fetch starts */
    run fetch();
    run client(0, true);
    run client(1, false)
  }
}

/* a page linked while lookups may not find it or before the keep rules kept it, or
   a pending page that is linked, dropped or settled, whenever the cache lock is
   free */
active proctype lookups_see_a_consistent_page() {
end_watch:
  atomic { cache_mx == 0 &&
           (listed && dropped && state_response != STATE_FAILED || listed && !kept ||
            pending && (listed || dropped || verdict != VERDICT_WAIT)) -> assert(false) }
}

/* a client was served the stale copy that a revalidation asks about */
active proctype no_client_is_served_a_stale_copy() {
end_watch:
  atomic { served_stale -> assert(false) }
}

/* once the clients are done and the evictor holds no page to release, a page no
   lookup can reach has been released, unless a client rightly waits for ever */
active proctype unreachable_pages_are_released() {
end_watch:
  atomic { clients_done == NCLIENTS && !evictor_holds ->
           assert(listed || released || stuck_clients > 0) }
}
