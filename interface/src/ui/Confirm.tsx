// A question with two answers, as a dialog.
import { Dialog } from "./Dialog";

export function Confirm(p: { title: string; message: string; confirm: string; cancel: string; danger?: boolean; onConfirm: () => void; onClose: () => void }) {
  return (
    <Dialog
      title={p.title}
      onClose={p.onClose}
      closeLabel={p.cancel}
      footer={
        <>
          <button type="button" onClick={p.onClose}>
            {p.cancel}
          </button>
          <button
            type="button"
            class={p.danger ? "danger" : "primary"}
            onClick={() => {
              p.onClose();
              p.onConfirm();
            }}
          >
            {p.confirm}
          </button>
        </>
      }
    >
      <p class="message">{p.message}</p>
    </Dialog>
  );
}
