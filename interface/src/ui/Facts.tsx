// A list of named values, each name beside its value.
export function FactList(p: { rows: [string, string][]; label?: string }) {
  return (
    <dl class="facts" aria-label={p.label}>
      {p.rows.map(([k, v]) => (
        <div class="fact" key={k}>
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}
