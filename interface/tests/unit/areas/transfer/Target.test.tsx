// The target of a write or import while its database list is on its way: the answer fills an
// empty choice and never replaces one made meanwhile, nor a choice of another connection.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { useState } from "preact/hooks";
import { act } from "preact/test-utils";
import { TargetFields, type TargetValue } from "../../../../src/areas/transfer/Target";
import { transferApi } from "../../../../src/areas/transfer/api";
import { connections, statuses } from "../../../../src/stores/connections";
import { connectionConfig, emptyStores } from "../../fixtures";

describe("the target of a transfer", () => {
  let host: HTMLElement;
  let answers: Record<string, (names: string[]) => void>;
  let shown: TargetValue;
  let choose: (v: TargetValue) => void;

  function Holder(p: { start: TargetValue }) {
    const [value, setValue] = useState(p.start);
    shown = value;
    choose = setValue;
    return <TargetFields value={value} onChange={setValue} />;
  }

  beforeEach(() => {
    emptyStores();
    connections.value = [connectionConfig("a"), connectionConfig("b")];
    const up = (id: string) => ({ id, status: "connected" as const, last_connected: null, error: null, latency: 1 });
    statuses.value = { a: up("a"), b: up("b") };
    answers = {};
    vi.spyOn(transferApi, "databases").mockImplementation((id) => new Promise((resolve) => void (answers[id] = resolve)));
    host = document.createElement("div");
    document.body.appendChild(host);
  });
  afterEach(() => {
    render(null, host);
    host.remove();
    vi.restoreAllMocks();
    emptyStores();
  });

  const answer = async (id: string, names: string[]) => {
    await act(async () => {
      answers[id](names);
      await Promise.resolve();
    });
  };

  it.each([
    ["an empty choice takes the first database", null, "_internal"],
    ["a database chosen meanwhile (a tree node selected) stays", "e2e", "e2e"],
  ])("%s", async (_, meanwhile, expected) => {
    act(() => render(<Holder start={{ connectionId: "a", database: "" }} />, host));
    if (meanwhile) act(() => choose({ connectionId: "a", database: meanwhile }));
    await answer("a", ["_internal", "e2e"]);
    expect(shown).toEqual({ connectionId: "a", database: expected });
    expect((host.querySelectorAll("select")[1] as HTMLSelectElement).value).toBe(expected);
  });

  it("an answer for a connection no longer chosen changes nothing", async () => {
    act(() => render(<Holder start={{ connectionId: "a", database: "" }} />, host));
    act(() => choose({ connectionId: "b", database: "" }));
    await answer("a", ["of_a"]);
    expect(shown).toEqual({ connectionId: "b", database: "" });
    await answer("b", ["of_b"]);
    expect(shown).toEqual({ connectionId: "b", database: "of_b" });
  });
});
