import { describe, expect, it } from "vitest";
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { useAction, type Action } from "../../../src/stores/useAction";
import { CommandError } from "../../../src/core/channel";

function mount(): { current: () => Action } {
  let latest: Action | null = null;
  const Probe = () => {
    latest = useAction();
    return null;
  };
  const host = document.createElement("div");
  act(() => render(h(Probe, {}), host));
  return { current: () => latest as unknown as Action };
}

describe("useAction", () => {
  it("is busy while the work runs, then hands its answer on and clears the last error", async () => {
    const action = mount();
    act(() => action.current().setError("old"));
    let finish: (v: number) => void = () => {};
    const seen: number[] = [];
    let ran: Promise<boolean> = Promise.resolve(false);
    act(() => {
      ran = action.current().run(() => new Promise<number>((r) => (finish = r)), (v) => seen.push(v));
    });
    expect(action.current().busy).toBe(true);
    expect(action.current().error).toBeNull();
    await act(async () => {
      finish(7);
      expect(await ran).toBe(true);
    });
    expect(seen).toEqual([7]);
    expect(action.current().busy).toBe(false);
  });

  it("keeps a refusal as the error the view shows and answers false", async () => {
    const action = mount();
    const done: unknown[] = [];
    await act(async () => {
      const ok = await action.current().run(() => Promise.reject(new CommandError("drop_database", 400, "Database not found")), (v) => done.push(v));
      expect(ok).toBe(false);
    });
    expect(done).toEqual([]);
    expect(action.current().busy).toBe(false);
    expect(action.current().error).toBe("Database not found");
  });
});
