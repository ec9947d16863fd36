// A list of named values, each name beside its value. A row marked verbatim holds names and
// values of a server or a person, which no translation changes (translate="no").
export function FactList(p: { rows: [string, string, boolean?][]; label?: string }) {
  return (
    <dl class="facts" aria-label={p.label}>
      {p.rows.map(([k, v, verbatim]) => (
        <div class="fact" key={k} translate={verbatim ? false : undefined}>
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}
